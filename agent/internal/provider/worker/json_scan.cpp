/*
 * Checks that a text is exactly one JSON value and, if that is an object, cuts out its outermost
 * members as raw text. A single pass over the text keeps its own stack of open containers, and
 * helpers move a shared position past keys, strings, numbers and words. Key slices keep their
 * quotes and escapes; decodeJSONKey turns such a slice into comparable text.
 */
#include "agent/internal/provider/worker/json_scan.h"

#include <nlohmann/json.hpp>

namespace tovrel::provider {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The helpers share i_ and leave it behind what they accepted. After a failure its place means
// nothing, and run gives up at once.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Each round either reads the start of a value or deals with what follows a finished one: a
  // comma, a closing bracket or the end. Members are kept in text order, duplicates included.
  std::optional<JSONScan> run() {
    JSONScan out;
    std::vector<char> open;  // '{' or '[' of each container entered
    std::string_view key;
    size_t valueStart = 0;
    skipSpace();
    if (i_ >= t_.size()) return std::nullopt;
    out.kind = t_[i_];
    bool needValue = true;
    for (;;) {
      if (needValue) {
        skipSpace();
        if (i_ >= t_.size()) return std::nullopt;
        // Tested before a container is pushed, so a nested value starts at its own bracket. In
        // {"a":[1,2]} valueStart is 5 and the scan of the value ends at 10, which gives [1,2].
        if (open.size() == 1 && open[0] == '{') valueStart = i_;
        const char c = t_[i_];
        if (c == '{' || c == '[') {
          if (open.size() >= kMaxJSONScanDepth) return std::nullopt;
          open.push_back(c);
          ++i_;
          skipSpace();
          // Only here may a container close without a value. After a comma a key or value is
          // required, so [1,] and {"a":1,} fail.
          if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
            ++i_;
            open.pop_back();
            needValue = false;
          } else if (c == '{') {
            if (!memberKey(open.size() == 1 ? &key : nullptr)) return std::nullopt;
          }
          if (needValue) continue;
        } else if (!scalar()) {
          return std::nullopt;
        }
        needValue = false;
      }
      // A value has just ended.
      if (open.empty()) break;
      // A nested container has been popped by now, so it is recorded as one member, while the
      // values inside it are not.
      if (open.size() == 1 && open[0] == '{')
        out.members.push_back({key, t_.substr(valueStart, i_ - valueStart)});
      skipSpace();
      if (i_ >= t_.size()) return std::nullopt;
      const char c = t_[i_++];
      if (c == ',') {
        if (open.back() == '{' && !memberKey(open.size() == 1 ? &key : nullptr)) return std::nullopt;
        needValue = true;
      } else if (c != (open.back() == '{' ? '}' : ']')) {
        return std::nullopt;
      } else {
        // The closed container is itself a finished value; needValue stays false and the next
        // round handles what follows it.
        open.pop_back();
      }
    }
    skipSpace();
    // Text after the value is refused, as in {} {}.
    if (i_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }

  // A key and its colon; the key's text when asked for.
  bool memberKey(std::string_view* key) {
    skipSpace();
    const size_t start = i_;
    if (!string()) return false;
    if (key != nullptr) *key = t_.substr(start, i_ - start);
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool scalar() {
    const char c = t_[i_];
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  bool string() {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    for (++i_; i_ < t_.size(); ++i_) {
      // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters where char
      // is signed.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i_ >= t_.size()) return false;
      switch (t_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= t_.size() || !isHex(t_[i_])) return false;
          }
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const size_t start = i_;
    while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    return i_ > start;
  }

  bool number() {
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ >= t_.size() || !isDigit(t_[i_])) return false;
    // A leading zero stands alone: for 01 the scan stops after the 0, and run then refuses the 1.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      digits();
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

std::optional<JSONScan> scanJSON(std::string_view text) { return Scanner(text).run(); }

// Expects the slice with both quotes, so at least two characters; size() - 2 would wrap on less.
// Without a backslash the text between the quotes is already the key.
std::string decodeJSONKey(std::string_view rawKey) {
  if (rawKey.find('\\') == std::string_view::npos) return std::string(rawKey.substr(1, rawKey.size() - 2));
  // Parsing without exceptions gives a discarded value on failure, which is not a string and so
  // falls through to the raw text.
  auto decoded = nlohmann::json::parse(rawKey, nullptr, false);
  if (decoded.is_string()) return decoded.get<std::string>();
  // Escapes a strict decoder refuses (a lone surrogate): compared as written.
  return std::string(rawKey.substr(1, rawKey.size() - 2));
}

}  // namespace tovrel::provider
