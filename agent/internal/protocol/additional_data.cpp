/*
 * Turns request fields into one byte string, numbers as decimal text. Sealing and opening need
 * identical bytes, so the order of the fields is part of the format.
 */
#include "agent/internal/protocol/additional_data.h"

#include <initializer_list>

namespace tovrel::protocol {

namespace {

std::string joinWithNul(std::initializer_list<std::string_view> parts) {
  std::string out;
  // One byte per part covers the separators, which number one fewer.
  size_t total = parts.size();
  for (std::string_view p : parts) total += p.size();
  out.reserve(total);
  bool first = true;
  for (std::string_view p : parts) {
    // Testing a flag instead of out.empty() keeps the separator after an empty first part: "", "a"
    // gives NUL, a.
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

}  // namespace

std::string RequestAdditionalData(std::string_view requestID, const RunRequest& request) {
  const std::string deadline = std::to_string(request.DeadlineUnixMS);
  return joinWithNul({requestID, request.ModelID, deadline, request.SecurityLevel, request.ExecutionVariant,
                      request.RuntimeManifestSHA256, request.AdmissionProbe ? "true" : "false"});
}

std::string ResponseAdditionalData(std::string_view requestID, const RunRequest& request, uint64_t sequence) {
  const std::string seq = std::to_string(sequence);
  return joinWithNul({requestID, request.ModelID, request.SecurityLevel, request.ExecutionVariant, seq});
}

}  // namespace tovrel::protocol
