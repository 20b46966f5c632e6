// For tests and benchmarks: limits the calling thread to a few of the CPUs it may use, as taskset
// limits a whole process; whatever the thread starts afterwards inherits the mask. Thread-safe.
#pragma once

namespace tovrel::testing {

// Limits the calling thread to the first `count` CPUs of its mask. False when the mask holds
// fewer or cannot be read or set.
bool limitThreadToCPUs(int count);

}  // namespace tovrel::testing
