/*
 * Writes JSON values as text and reads them into C++ fields, with errors worded like those of Go's
 * decoder. ObjectReader calls are chained: each field call notes its key, looks it up and converts
 * the value. The first error is kept in error_, after which lookup returns null and later fields
 * stay unchanged. finish comes last, since it returns that error and, in refusing mode, compares
 * the object's keys with those noted so far.
 */
#include "agent/internal/base/json.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "agent/internal/base/text.h"

namespace tovrel::base::json {

std::string dump(const OJson& v) {
  try {
    // An indent of -1 writes a single line. The replace handler puts U+FFFD in place of invalid
    // UTF-8, which would otherwise throw.
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::string dumpIndented(const OJson& v, int indent) {
  try {
    // A negative indent would select the single-line form, so it is raised to 0, which still
    // breaks lines.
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
  // NaN is unequal to 0 and so is stored; the dump functions then write it as null.
  if (v != 0) o[key] = v;
}
void putOmitEmpty(OJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
void putOmitEmpty(OJson& o, const char* key, const OJson& v) {
  if (v.is_null()) return;
  // Only null and empty containers are left out here: an OJson holding "", 0 or false is still
  // written, unlike with the typed overloads above.
  if ((v.is_object() || v.is_array()) && v.empty()) return;
  o[key] = v;
}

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
  // The text shows the offending number itself, such as 3.5, where typeError shows just the kind
  // of value.
  return "json: cannot unmarshal number " + dump(OJson(v)) + " into field \"" + std::string(key) +
         "\" of type " + std::string(type);
}

// A JSON number written as an integer and in the range of T; anything else fails.
template <class T>
std::optional<T> integerOf(const Json& v) {
  // This test must come first, because the library's is_number_integer is also true for unsigned
  // values, and reading a large one as int64_t would change it.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For a 32-bit int, 3000000000 is above 2147483647 and is refused instead of being cut down.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Without this, -1 would wrap to 18446744073709551615 in a uint64_t field.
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

// The failure text of reading j into a field of the JSON type that `is` tells, or nothing (value
// stored or absent).
template <class T>
std::optional<std::string> readScalar(const Json* j, std::string_view key, T& out,
                                      bool (Json::*is)() const noexcept, std::string_view type) {
  // An absent key and an explicit null both leave out as it was, so a default set by the caller
  // survives.
  if (j == nullptr || j->is_null()) return std::nullopt;
  if (!(j->*is)()) return typeError(*j, key, type);
  out = j->get<T>();
  return std::nullopt;
}

// The same for an integer field.
template <class T>
std::optional<std::string> readInteger(const Json* j, std::string_view key, T& out, std::string_view type) {
  if (j == nullptr || j->is_null()) return std::nullopt;
  // A value of another kind gets the type error; a number that does not fit gets the number error
  // below.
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
    // An error set here makes each later lookup return null, so no field is filled from a value
    // that is not an object.
    setError("json: cannot unmarshal " + typeWord(v_) + " into " + record_ + " of type object");
  }
}

void ObjectReader::setError(std::string text) {
  // The first error wins, so the message names the earliest problem in the order of the calls.
  if (!error_) error_ = Error(std::move(text));
}

const Json* ObjectReader::lookup(std::string_view key) {
  // Noted before any check, so finish accepts the key whether or not its value could be used.
  known_.emplace_back(key);
  if (error_ || !v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end()) return nullptr;
  return &*it;
}

ObjectReader& ObjectReader::field(std::string_view key, std::string& out) {
  if (auto e = readScalar(lookup(key), key, out, &Json::is_string, "string")) setError(std::move(*e));
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, bool& out) {
  if (auto e = readScalar(lookup(key), key, out, &Json::is_boolean, "bool")) setError(std::move(*e));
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
  // is_number also accepts integers, so 3 is read as 3.0.
  if (auto e = readScalar(lookup(key), key, out, &Json::is_number, "float64")) setError(std::move(*e));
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
  // Collected aside so that a bad element leaves out untouched: ["a", 5] reports a number where a
  // string was due and stores nothing.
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

// fn is not called for an absent key, but it does receive an explicit null and has to handle it.
// Its error is kept as it is, without the key added.
ObjectReader& ObjectReader::nested(std::string_view key, const std::function<Status(const Json&)>& fn) {
  const Json* j = lookup(key);
  if (j == nullptr) return *this;
  Status st = fn(*j);
  if (!st && !error_) error_ = std::move(st.error());
  return *this;
}

ObjectReader& ObjectReader::known(std::string_view key) {
  // Marks a key as expected without reading it, for values the caller takes by other means.
  known_.emplace_back(key);
  return *this;
}

// True for an explicit null as well, where hasValue is false: {"a":null} has "a" but no value for
// it. Neither call notes the key for finish.
bool ObjectReader::has(std::string_view key) const { return v_.is_object() && v_.contains(key); }

bool ObjectReader::hasValue(std::string_view key) const {
  if (!v_.is_object()) return false;
  auto it = v_.find(key);
  return it != v_.end() && !it->is_null();
}

Status ObjectReader::finish() {
  if (error_) return std::unexpected(*error_);
  // A null record has no keys to compare and passes. Keys must match exactly, including case, and
  // the first unknown one met is reported.
  if (unknown_ == Unknown::kRefuse && v_.is_object()) {
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) {
        setError("json: unknown field " + quote(it.key()));
        return std::unexpected(*error_);
      }
    }
  }
  return {};
}

Status forEachElement(const Json& v, std::string_view key, const std::function<Status(const Json&)>& fn) {
  // Null counts as an empty list: fn is not called and the result is success. Any other value that
  // is not an array is a type error naming key.
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(typeError(v, key, "array"));
  for (const Json& e : v) {
    TOVREL_TRYV(fn(e));
  }
  return {};
}

}  // namespace tovrel::base::json
