#include "agent/internal/provider/gateway/gateway_text.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::provider {

namespace {

// One string value at request.encrypted_payload.ciphertext: its content (between the quotes) and
// what stands in for it.
struct SealedBody {
  size_t begin = 0;
  size_t length = 0;
  std::string_view standIn;
};

// Base64 of 16 zero bytes: a ciphertext of an allowed size.
constexpr std::string_view kAllowedSize = "AAAAAAAAAAAAAAAAAAAAAA==";
// Valid base64 of no bytes: a ciphertext of a refused size.
constexpr std::string_view kRefusedSize;
// Not base64: a ciphertext that does not decode.
constexpr std::string_view kNotBase64 = "*";

bool base64Characters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

// What stands in for a ciphertext as written, or nothing when it holds anything but base64
// characters (an escape among them): the decoder then reads it where it lies.
std::optional<std::string_view> standInFor(std::string_view content) {
  if (auto n = base::base64DecodedLength(content)) {
    return *n >= protocol::kMinRequestCiphertextBytes && *n <= protocol::kMaxRequestCiphertextBytes
               ? kAllowedSize
               : kRefusedSize;
  }
  if (base64Characters(content)) return kNotBase64;
  return std::nullopt;
}

// The ciphertexts of the run_request envelopes in a text, in order. Keys written with an escape
// never match, so their values stay in the text; on a text that is not JSON the places found may
// be wrong, and the decoder then refuses the text with and without the replacement alike (the
// replaced bytes are base64 characters between two quotes either way).
std::vector<SealedBody> sealedBodies(std::string_view t) {
  struct Level {
    bool object = false;
    bool expectKey = false;
    bool onPath = false;   // the object the path names at this depth
    std::string_view key;  // the last key, when written without an escape
    bool keyEscaped = false;
  };
  std::vector<Level> stack;
  std::vector<SealedBody> found;
  auto keyIs = [](const Level& l, std::string_view key) { return !l.keyEscaped && l.key == key; };
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      const size_t begin = i + 1;
      bool escaped = false;
      size_t j = begin;
      for (; j < t.size(); ++j) {
        if (t[j] == '\\') {
          escaped = true;
          ++j;
        } else if (t[j] == '"') {
          break;
        }
      }
      if (j >= t.size()) break;  // unterminated
      const std::string_view content = t.substr(begin, j - begin);
      if (!stack.empty() && stack.back().object && stack.back().expectKey) {
        auto& level = stack.back();
        level.expectKey = false;
        level.keyEscaped = escaped;
        level.key = escaped ? std::string_view() : content;
      } else if (!escaped && stack.size() == 3 && stack.back().object && stack.back().onPath &&
                 keyIs(stack.back(), "ciphertext")) {
        if (auto standIn = standInFor(content)) found.push_back(SealedBody{begin, content.size(), *standIn});
      }
      i = j;
    } else if (c == '{' || c == '[') {
      bool onPath = false;
      if (c == '{') {
        if (stack.empty()) {
          onPath = true;
        } else {
          const auto& parent = stack.back();
          onPath = parent.object && parent.onPath &&
                   ((stack.size() == 1 && keyIs(parent, "request")) ||
                    (stack.size() == 2 && keyIs(parent, "encrypted_payload")));
        }
      }
      stack.push_back(Level{c == '{', c == '{', onPath, {}, false});
    } else if (c == '}' || c == ']') {
      if (stack.empty()) break;
      stack.pop_back();
    } else if (c == ',') {
      if (!stack.empty() && stack.back().object) stack.back().expectKey = true;
    }
  }
  return found;
}

}  // namespace

base::Result<protocol::Message> decodeGatewayText(std::string_view text) {
  if (text.size() > protocol::kMaxGatewayMessageBytes) return protocol::DecodeGatewayMessage(text);
  const auto bodies = sealedBodies(text);
  if (bodies.empty()) return protocol::DecodeGatewayMessage(text);
  std::string hollow;
  size_t kept = text.size();
  for (const auto& body : bodies) kept -= body.length - body.standIn.size();
  hollow.reserve(kept);
  size_t at = 0;
  for (const auto& body : bodies) {
    hollow.append(text.substr(at, body.begin - at));
    hollow.append(body.standIn);
    at = body.begin + body.length;
  }
  hollow.append(text.substr(at));
  auto decoded = protocol::DecodeGatewayMessage(hollow);
  // A text that is not JSON is refused with the places of the text as it came.
  if (!decoded && !base::json::parse(hollow)) return protocol::DecodeGatewayMessage(text);
  return decoded;
}

void flattenLines(std::string& text) {
  char* p = text.data();
  char* const end = p + text.size();
  while ((p = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) *p++ = ' ';
}

}  // namespace tovrel::provider
