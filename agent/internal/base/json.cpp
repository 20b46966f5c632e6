#include "agent/internal/base/json.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "agent/internal/base/text.h"

namespace tovrel::base::json {

namespace {

constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as the decoder's error texts show it: 'x', '\n', '\x01', '\u00a0'; a byte above 0x7f
// reads as the Latin-1 character of that number.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  if (c < 0x80) {
    rune = static_cast<char>(c);
  } else {
    rune += static_cast<char>(0xc0 | (c >> 6));
    rune += static_cast<char>(0x80 | (c & 0x3f));
  }
  std::string q = quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest reads well alone.
std::string exceptionText(const nlohmann::json::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    size_t close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Where the first value of a text ends, found without building it.
struct Extent {
  size_t begin = 0;
  size_t end = 0;
  bool truncated = false;  // the text ended inside the value
  bool empty = false;      // white space only
  std::string error;       // a fault found while scanning
};

size_t skipString(std::string_view t, size_t i) {  // i at the opening quote; returns past the close or npos
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

void scanNumber(std::string_view t, Extent& x) {
  size_t i = x.begin;
  const size_t n = t.size();
  auto need = [&](const char* where) {
    if (i >= n) {
      x.truncated = true;
      return false;
    }
    if (!isDigit(t[i])) {
      x.error = "invalid character " + quoteChar(static_cast<unsigned char>(t[i])) + " " + where;
      return false;
    }
    return true;
  };
  if (t[i] == '-') ++i;
  if (!need("in numeric literal")) return;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!need("after decimal point in numeric literal")) return;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!need("in exponent of numeric literal")) return;
    while (i < n && isDigit(t[i])) ++i;
  }
  x.end = i;
}

void scanLiteral(std::string_view t, Extent& x, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    size_t i = x.begin + k;
    if (i >= t.size()) {
      x.truncated = true;
      return;
    }
    if (t[i] != word[k]) {
      x.error = "invalid character " + quoteChar(static_cast<unsigned char>(t[i])) + " in literal " +
                std::string(word) + " (expecting " + quoteChar(static_cast<unsigned char>(word[k])) + ")";
      return;
    }
  }
  x.end = x.begin + word.size();
}

void scanContainer(std::string_view t, Extent& x) {
  size_t depth = 0;
  for (size_t i = x.begin; i < t.size();) {
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) {
        x.error = "exceeded max depth";
        return;
      }
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        x.end = i + 1;
        return;
      }
    }
    ++i;
  }
  x.truncated = true;
}

Extent scan(std::string_view t) {
  Extent x;
  size_t i = 0;
  while (i < t.size() && isSpace(t[i])) ++i;
  x.begin = i;
  if (i == t.size()) {
    x.empty = true;
    return x;
  }
  char c = t[i];
  if (c == '{' || c == '[') {
    scanContainer(t, x);
  } else if (c == '"') {
    size_t end = skipString(t, i);
    if (end == std::string_view::npos) {
      x.truncated = true;
    } else {
      x.end = end;
    }
  } else if (c == '-' || isDigit(c)) {
    scanNumber(t, x);
  } else if (c == 't') {
    scanLiteral(t, x, "true");
  } else if (c == 'f') {
    scanLiteral(t, x, "false");
  } else if (c == 'n') {
    scanLiteral(t, x, "null");
  } else {
    x.error =
        "invalid character " + quoteChar(static_cast<unsigned char>(c)) + " looking for beginning of value";
  }
  return x;
}

enum class EndText { kDecoder, kWhole };

Result<FirstValue> parseFirstValue(std::string_view text, EndText endText) {
  const char* unexpectedEnd =
      endText == EndText::kDecoder ? "unexpected EOF" : "unexpected end of JSON input";
  Extent x = scan(text);
  if (!x.error.empty()) return fail(x.error);
  if (x.empty) return fail(endText == EndText::kDecoder ? "EOF" : unexpectedEnd);
  std::string_view slice = x.truncated ? text.substr(x.begin) : text.substr(x.begin, x.end - x.begin);
  try {
    FirstValue out;
    out.value = Json::parse(slice.begin(), slice.end());
    out.end = x.end;
    return out;
  } catch (const nlohmann::json::parse_error& e) {
    // The scan found the value unfinished and the parser found nothing wrong before the end.
    if (x.truncated && e.byte > slice.size()) return fail(unexpectedEnd);
    return fail(exceptionText(e));
  } catch (const nlohmann::json::exception& e) {
    return fail(exceptionText(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

}  // namespace

// ---- writing ----

std::string dump(const OJson& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::string dumpIndented(const OJson& v, int indent) {
  try {
    return v.dump(indent < 0 ? 0 : indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

void putOmitEmpty(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putOmitEmpty(OJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
void putOmitEmpty(OJson& o, const char* key, bool v) {
  if (v) o[key] = v;
}
void putOmitEmpty(OJson& o, const char* key, double v) {
  if (v != 0) o[key] = v;
}
void putOmitEmpty(OJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
void putOmitEmpty(OJson& o, const char* key, const OJson& v) {
  if (v.is_null()) return;
  if ((v.is_object() || v.is_array()) && v.empty()) return;
  o[key] = v;
}

// ---- document decoding ----

Result<Json> parse(std::string_view text) {
  auto first = parseFirstValue(text, EndText::kWhole);
  if (!first) return std::unexpected(std::move(first.error()));
  for (size_t i = first->end; i < text.size(); ++i) {
    if (!isSpace(text[i])) {
      return fail("invalid character " + quoteChar(static_cast<unsigned char>(text[i])) +
                  " after top-level value");
    }
  }
  return std::move(first->value);
}

Result<FirstValue> parseFirst(std::string_view text) { return parseFirstValue(text, EndText::kDecoder); }

Result<Json> decodeDocument(std::string_view text, std::string_view what, Trailing trailing) {
  auto first = parseFirst(text);
  if (!first) return failWrap(what, first.error());
  if (trailing == Trailing::kIgnore) return std::move(first->value);
  std::string_view rest = text.substr(first->end);
  if (onlySpace(rest)) return std::move(first->value);

  const std::string wrapped = std::string(what) + " trailing data";
  const std::string plain = std::string(what) + ": trailing data";
  if (trailing == Trailing::kRefuseAnyText) return fail(plain);
  auto second = parseFirst(rest);
  if (!second) return failWrap(wrapped, second.error());
  if (trailing == Trailing::kRefuseEmptyRecord) {
    // The second value is decoded into a record without fields.
    Status st = ObjectReader(second->value, Unknown::kRefuse).finish();
    if (!st) return failWrap(wrapped, st.error());
  }
  return fail(plain);
}

// ---- reading records ----

std::string typeWord(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

namespace {

std::string typeError(const Json& v, std::string_view key, std::string_view type) {
  return "json: cannot unmarshal " + typeWord(v) + " into field \"" + std::string(key) + "\" of type " +
         std::string(type);
}

std::string numberError(const Json& v, std::string_view key, std::string_view type) {
  return "json: cannot unmarshal number " + dump(OJson(v)) + " into field \"" + std::string(key) +
         "\" of type " + std::string(type);
}

// A JSON number written as an integer and in the range of T; anything else fails.
template <class T>
std::optional<T> integerOf(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return std::nullopt;
      return static_cast<T>(i);
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
      }
      return static_cast<T>(i);
    }
  }
  // A number written with a fraction or an exponent (1.0, 1e3) is no integer, whatever its value.
  return std::nullopt;
}

// The failure text of reading j into an integer field, or nothing (value stored or absent).
template <class T>
std::optional<std::string> readInteger(const Json* j, std::string_view key, T& out, std::string_view type) {
  if (j == nullptr || j->is_null()) return std::nullopt;
  if (!j->is_number()) return typeError(*j, key, type);
  auto value = integerOf<T>(*j);
  if (!value) return numberError(*j, key, type);
  out = *value;
  return std::nullopt;
}

}  // namespace

ObjectReader::ObjectReader(const Json& v, Unknown unknown, std::string_view record)
    : v_(v), unknown_(unknown), record_(record) {
  // null decodes into a record as "no fields" and leaves it unchanged.
  if (!v_.is_object() && !v_.is_null()) {
    setError("json: cannot unmarshal " + typeWord(v_) + " into " + record_ + " of type object");
  }
}

void ObjectReader::setError(std::string text) {
  if (!error_) error_ = Error(std::move(text));
}

const Json* ObjectReader::lookup(std::string_view key) {
  known_.emplace_back(key);
  if (error_ || !v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end()) return nullptr;
  return &*it;
}

ObjectReader& ObjectReader::field(std::string_view key, std::string& out) {
  const Json* j = lookup(key);
  if (j == nullptr || j->is_null()) return *this;
  if (!j->is_string()) {
    setError(typeError(*j, key, "string"));
  } else {
    out = j->get_ref<const std::string&>();
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, bool& out) {
  const Json* j = lookup(key);
  if (j == nullptr || j->is_null()) return *this;
  if (!j->is_boolean()) {
    setError(typeError(*j, key, "bool"));
  } else {
    out = j->get<bool>();
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, int64_t& out) {
  if (auto e = readInteger(lookup(key), key, out, "int64")) setError(std::move(*e));
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, uint64_t& out) {
  if (auto e = readInteger(lookup(key), key, out, "uint64")) setError(std::move(*e));
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, int& out) {
  if (auto e = readInteger(lookup(key), key, out, "int")) setError(std::move(*e));
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, double& out) {
  const Json* j = lookup(key);
  if (j == nullptr || j->is_null()) return *this;
  if (!j->is_number()) {
    setError(typeError(*j, key, "float64"));
  } else {
    out = j->get<double>();
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::vector<std::string>& out) {
  const Json* j = lookup(key);
  if (j == nullptr) return *this;
  if (j->is_null()) {  // null empties a list, as it does in Go
    out.clear();
    return *this;
  }
  if (!j->is_array()) {
    setError(typeError(*j, key, "[]string"));
    return *this;
  }
  std::vector<std::string> values;
  values.reserve(j->size());
  for (const Json& e : *j) {
    if (!e.is_string()) {
      setError(typeError(e, key, "string"));
      return *this;
    }
    values.push_back(e.get_ref<const std::string&>());
  }
  out = std::move(values);
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::optional<std::string>& out) {
  const Json* j = lookup(key);
  if (j == nullptr) return *this;
  if (j->is_null()) {  // explicit null clears it
    out.reset();
    return *this;
  }
  if (!j->is_string()) {
    setError(typeError(*j, key, "string"));
  } else {
    out = j->get_ref<const std::string&>();
  }
  return *this;
}

ObjectReader& ObjectReader::nested(std::string_view key, const std::function<Status(const Json&)>& fn) {
  const Json* j = lookup(key);
  if (j == nullptr) return *this;
  Status st = fn(*j);
  if (!st && !error_) error_ = std::move(st.error());
  return *this;
}

ObjectReader& ObjectReader::known(std::string_view key) {
  known_.emplace_back(key);
  return *this;
}

bool ObjectReader::has(std::string_view key) const { return v_.is_object() && v_.contains(key); }

bool ObjectReader::hasValue(std::string_view key) const {
  if (!v_.is_object()) return false;
  auto it = v_.find(key);
  return it != v_.end() && !it->is_null();
}

Status ObjectReader::finish() {
  if (error_) return std::unexpected(*error_);
  if (unknown_ == Unknown::kRefuse && v_.is_object()) {
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      bool isKnown = false;
      for (const std::string& k : known_) {
        if (k == it.key()) {
          isKnown = true;
          break;
        }
      }
      if (!isKnown) {
        setError("json: unknown field " + quote(it.key()));
        return std::unexpected(*error_);
      }
    }
  }
  return {};
}

Status forEachElement(const Json& v, std::string_view key, const std::function<Status(const Json&)>& fn) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(typeError(v, key, "array"));
  for (const Json& e : v) {
    TOVREL_TRYV(fn(e));
  }
  return {};
}

}  // namespace tovrel::base::json
