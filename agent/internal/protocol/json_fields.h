// Shared JSON helpers of the wire records: byte fields as padded base64 (null when empty),
// nested optional records and lists of records. Internal to the protocol library; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::protocol::jsonfields {

using base::json::Json;
using base::json::OJson;

// Written as base64 text, or null when there are no bytes.
OJson bytesValue(const std::string& bytes);

// Reads a base64 byte field; null or absent leaves out unchanged.
void readBytes(base::json::ObjectReader& reader, std::string_view key, std::string& out);

// A nested record; null or absent leaves out unset.
template <class T>
void readRecord(base::json::ObjectReader& reader, std::string_view key, std::optional<T>& out) {
  reader.nested(key, [&out](const Json& v) -> base::Status {
    if (v.is_null()) return {};
    out = TOVREL_TRY(T::fromJson(v));
    return {};
  });
}

// A list of records; null or absent leaves out empty.
template <class T>
void readRecords(base::json::ObjectReader& reader, std::string_view key, std::vector<T>& out) {
  reader.nested(key, [&out, key](const Json& v) -> base::Status {
    return base::json::forEachElement(v, key, [&out](const Json& e) -> base::Status {
      out.push_back(TOVREL_TRY(T::fromJson(e)));
      return {};
    });
  });
}

template <class T>
OJson recordList(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  OJson list = OJson::array();
  for (const T& item : items) list.push_back(item.toJson());
  return list;
}

}  // namespace tovrel::protocol::jsonfields
