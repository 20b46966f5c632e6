// JSON on nlohmann-json: an ordered writer for records (keys in the order written, "omitted when
// empty" helpers), a field reader that refuses undefined keys and wrong types (strict) or ignores
// undefined keys (lenient), and document decoding with the two trailing-data policies.
// Pure functions and per-call objects; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::base::json {

using Json = nlohmann::json;           // for reading
using OJson = nlohmann::ordered_json;  // for writing: keeps key order

// ---- writing ----
// Compact text; invalid UTF-8 in a string never throws (it is replaced), though callers keep
// texts valid.
std::string dump(const OJson& v);
// Indented with `indent` spaces per level, no trailing newline.
std::string dumpIndented(const OJson& v, int indent = 2);

// Set key only when the value is not empty / not zero / not false.
void putOmitEmpty(OJson& o, const char* key, const std::string& v);
void putOmitEmpty(OJson& o, const char* key, int64_t v);
void putOmitEmpty(OJson& o, const char* key, bool v);
void putOmitEmpty(OJson& o, const char* key, double v);
void putOmitEmpty(OJson& o, const char* key, const std::vector<std::string>& v);
// Objects and arrays: omitted when null or with no members.
void putOmitEmpty(OJson& o, const char* key, const OJson& v);

// ---- document decoding (json_document.cpp) ----
// Parses the whole text as one value (surrounding white space allowed); anything else fails.
// A long string costs the document its own bytes only: one without escapes is copied from the
// text in one piece, one with escapes is moved from the parser.
Result<Json> parse(std::string_view text);

// Parses the first JSON value of text and tells where it ended (offset after the value).
struct FirstValue {
  Json value;
  size_t end = 0;
};
Result<FirstValue> parseFirst(std::string_view text);

// What may follow the first value of a strict document.
enum class Trailing {
  kIgnore,  // read the first value only
  // Go json.Decoder checks: white space only is fine; a second value that decodes into a record
  // without fields (an empty object or null) gives "<what>: trailing data"; anything else gives
  // "<what> trailing data: <cause>".
  kRefuseEmptyRecord,
  // Any second complete JSON value gives "<what>: trailing data"; malformed text gives
  // "<what> trailing data: <cause>".
  kRefuseAnyValue,
  // Anything but white space after the first value (a second value or malformed text alike)
  // gives "<what>: trailing data".
  kRefuseAnyText,
};
// First value of text, with the trailing policy applied. A malformed first value fails with
// "<what>: <cause>".
Result<Json> decodeDocument(std::string_view text, std::string_view what, Trailing trailing);

// ---- reading records ----
enum class Unknown { kRefuse, kIgnore };

// Reads the fields of one JSON object into a record. A missing key or a null value leaves the
// target unchanged (as Go does; null does empty a list and reset an optional, and a null
// document reads as an object without keys). The reader keeps a reference to v: v must
// outlive it. Integers accept integral numbers only (1e3 is 1000; 1.5 and values out of the
// type's range fail). The first failure is kept and returned by finish():
//   not an object:  json: cannot unmarshal <type> into <record> of type object
//   wrong type:     json: cannot unmarshal <json type> into field "<key>" of type <type>
//   undefined key:  json: unknown field "<key>"  (kRefuse only, checked at finish)
class ObjectReader {
 public:
  ObjectReader(const Json& v, Unknown unknown, std::string_view record = "record");

  ObjectReader& field(std::string_view key, std::string& out);
  ObjectReader& field(std::string_view key, bool& out);
  ObjectReader& field(std::string_view key, int64_t& out);
  ObjectReader& field(std::string_view key, uint64_t& out);
  ObjectReader& field(std::string_view key, int& out);
  ObjectReader& field(std::string_view key, double& out);
  ObjectReader& field(std::string_view key, std::vector<std::string>& out);
  // Present and not null: stores the value in `out` and sets it (string field that may be null
  // distinguished from absent).
  ObjectReader& field(std::string_view key, std::optional<std::string>& out);
  // Nested records and lists: fn runs with the value when the key is present (null included,
  // so the caller can tell); its failure becomes the reader's failure.
  ObjectReader& nested(std::string_view key, const std::function<Status(const Json&)>& fn);
  // Marks a key as known without reading it.
  ObjectReader& known(std::string_view key);

  bool has(std::string_view key) const;       // present (null counts)
  bool hasValue(std::string_view key) const;  // present and not null
  bool ok() const { return !error_.has_value(); }
  Status finish();

 private:
  void setError(std::string text);
  const Json* lookup(std::string_view key);
  const Json& v_;
  Unknown unknown_;
  std::string record_;
  std::vector<std::string> known_;
  std::optional<Error> error_;
};

// Helper for lists of records: runs fn for each element; null gives an empty list.
Status forEachElement(const Json& v, std::string_view key, const std::function<Status(const Json&)>& fn);

// The JSON type word Go uses in its errors ("string", "number", "bool", "object", "array").
std::string typeWord(const Json& v);

}  // namespace tovrel::base::json
