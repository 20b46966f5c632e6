// The additional data that binds a sealed request body and each sealed response chunk to their
// envelope: text values joined by single NUL bytes. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/protocol/records.h"

namespace tovrel::protocol {

// request id, model_id, deadline_unix_ms (decimal), security_level, execution_variant,
// runtime_manifest_sha256 (possibly empty) and admission_probe ("true"/"false"). The kind and
// the payload are not part of it.
std::string RequestAdditionalData(std::string_view requestID, const RunRequest& request);

// request id, the request's model_id, security_level, execution_variant and the chunk's
// sequence number (decimal).
std::string ResponseAdditionalData(std::string_view requestID, const RunRequest& request, uint64_t sequence);

}  // namespace tovrel::protocol
