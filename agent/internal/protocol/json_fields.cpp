/*
 * Turns raw bytes into base64 text and back. Decoding hands the reader a callback that writes the
 * output only after the whole text has decoded, so null or a failure inside the callback leaves
 * the earlier bytes in place.
 */
#include "agent/internal/protocol/json_fields.h"

#include "agent/internal/base/text.h"

namespace tovrel::protocol::jsonfields {

OJson Bytes::encode(const std::string& bytes) { return base::base64Encode(bytes); }

void Bytes::decode(base::json::ObjectReader& reader, std::string_view key, std::string& out) {
  reader.nested(key, [&out, key](const Json& v) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_string()) {
      return base::fail("json: cannot unmarshal " + base::json::typeWord(v) + " into field " +
                        base::quote(key) + " of type []uint8");
    }
    auto decoded = base::base64Decode(v.get_ref<const std::string&>());
    if (!decoded) return base::fail("json: illegal base64 data in field " + base::quote(key));
    out = std::move(*decoded);
    return {};
  });
}

}  // namespace tovrel::protocol::jsonfields
