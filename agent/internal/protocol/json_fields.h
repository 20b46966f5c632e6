// The byte fields of the wire records, as padded base64 text. Internal to the protocol library;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::protocol::jsonfields {

using base::json::Json;
using base::json::OJson;

// A byte field (raw bytes in a std::string) as base64 text; with Empty::kNull, null when there
// are no bytes. Reading: null or absent leaves the bytes unchanged.
struct Bytes {
  static OJson encode(const std::string& bytes);
  static bool empty(const std::string& bytes) { return bytes.empty(); }
  static void decode(base::json::ObjectReader& reader, std::string_view key, std::string& out);
};

}  // namespace tovrel::protocol::jsonfields
