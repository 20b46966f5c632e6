// Strict documents of the control core (settings file, control frames, control params): the first
// JSON value is decoded into its record before anything after it is looked at, so a bad record
// is reported ahead of trailing data. Pure functions; thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::provider {

// Decodes the first value of text with `decode`; its failure, or a malformed first value, gives
// "<what>: <cause>". Then applies the trailing policy with the shared decoder's texts; white
// space after the value is always fine.
base::Status decodeStrictDocument(std::string_view text, std::string_view what, base::json::Trailing trailing,
                                  const std::function<base::Status(const base::json::Json&)>& decode);

}  // namespace tovrel::provider
