/*
 * Copies the lowest-numbered CPUs of the calling thread's mask into a new mask, and applies that
 * only when it found `count` of them.
 */
#include "agent/internal/testing/cpu_affinity.h"

#include <sched.h>

namespace tovrel::testing {

bool limitThreadToCPUs(int count) {
  cpu_set_t set;
  cpu_set_t kept;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  CPU_ZERO(&kept);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  return taken == count && ::sched_setaffinity(0, sizeof kept, &kept) == 0;
}

}  // namespace tovrel::testing
