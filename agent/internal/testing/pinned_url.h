// For tests of the built-in download addresses: whether an address on the model hosting site
// names its file at a fixed revision, so that the bytes behind it cannot change. Pure; thread-safe.
#pragma once

#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::testing {

// Passes for https://huggingface.co/<owner>/<repository>/resolve/<revision>/<path> where the
// revision is a commit (40 lower-case hex digits) and the path ends in "/" + filename or is the
// file name; otherwise says what is wrong.
base::Status checkRevisionPinnedURL(std::string_view url, std::string_view filename);

}  // namespace tovrel::testing
