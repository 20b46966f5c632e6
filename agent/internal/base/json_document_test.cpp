/*
 * Checks which texts the JSON decoder accepts, where a first value ends, and how failures are
 * worded. Most tests loop over inputs with their expected outcome, passing them to parse,
 * parseFirst or decodeDocument; the long-string test takes its expectations from nlohmann's
 * Json::parse instead. errorOf turns a result into one text, so accepted and refused inputs go
 * through the same comparison. The tests share no state, and SCOPED_TRACE names the input when a
 * looped check fails.
 */
#include <gtest/gtest.h>

#include "agent/internal/base/json.h"

// A namespace of its own: the unity build of the tests puts this file beside json_test.cpp.
namespace tovrel::base::json::documenttest {
namespace {

template <class T>
std::string errorOf(const Result<T>& r) {
  // A marker for success lets a test that expects an error fail with readable output when the
  // input is accepted.
  return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonParse, WholeAndFirstValue) {
  struct Case {
    std::string text;
    std::string parseError;  // "" = ok
    // Zero is free to mean failure because a value takes at least one byte, so a successful end is
    // 1 or more.
    size_t firstEnd;         // 0 = parseFirst fails
    std::string firstError;
  };
  // In "01" the number scan stops after the leading zero, so parseFirst succeeds with end 1 while
  // parse refuses the '1' left over. Empty and cut-off texts get one wording from parse but two
  // from parseFirst. A byte above 0x7f is shown as a Latin-1 character: 0xEF becomes U+00EF,
  // written C3 AF.
  const Case cases[] = {
      {" {\"a\":[1,\"}]\\\"\"]} \n", "", 17, ""},
      {"5", "", 1, ""},
      {"-0.5e+3 ", "", 7, ""},
      {"01", "invalid character '1' after top-level value", 1, ""},
      {"5-3", "invalid character '-' after top-level value", 1, ""},
      {"true false", "invalid character 'f' after top-level value", 4, ""},
      {"{}{}", "invalid character '{' after top-level value", 2, ""},
      {"\"a\\\"b\"x", "invalid character 'x' after top-level value", 6, ""},
      {"", "unexpected end of JSON input", 0, "EOF"},
      {" \n\t", "unexpected end of JSON input", 0, "EOF"},
      {"{\"a\":", "unexpected end of JSON input", 0, "unexpected EOF"},
      {"[1,2", "unexpected end of JSON input", 0, "unexpected EOF"},
      {"\"abc", "unexpected end of JSON input", 0, "unexpected EOF"},
      {"-", "unexpected end of JSON input", 0, "unexpected EOF"},
      {"tru", "unexpected end of JSON input", 0, "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value", 0,
       "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 0,
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 0,
       "invalid character '\\x01' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0,
       "invalid character '\\'' looking for beginning of value"},
      {"\xA0", "invalid character '\\u00a0' looking for beginning of value", 0,
       "invalid character '\\u00a0' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 0,
       "invalid character 'x' in literal true (expecting 'e')"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 0,
       "invalid character 'x' after decimal point in numeric literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf(parse(c.text)), c.parseError.empty() ? "<ok>" : c.parseError);
    auto first = parseFirst(c.text);
    if (c.firstEnd == 0) {
      EXPECT_EQ(errorOf(first), c.firstError);
    } else {
      // ASSERT stops the test here, since end must not be read from a failed result.
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->end, c.firstEnd);
    }
  }
  // The brackets and the escaped quote inside the string must not close the containers early.
  EXPECT_EQ((*parse(" {\"a\":[1,\"}]\\\"\"]} "))["a"][1], "}]\"");
}

TEST(JsonParse, MalformedInsideValueIsReadable) {
  // Faults inside a container come from the parser, without its exception tag.
  for (const char* text : {"{\"a\" 1}", "{\"a\" x", "[1,]", "{\"a\":1]", "\"\x01\""}) {
    // The scan counts brackets without matching their kinds, so "{\"a\":1]" looks complete and the
    // parser finds the mismatch. "{\"a\" x" is cut off, yet the parser stops at the x, before the
    // end, so its own text is kept instead of the unexpected-end wording.
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("parse error"), std::string::npos) << r.error().text();
    EXPECT_FALSE(parseFirst(text));
  }
}

TEST(JsonParse, LongStringsReadAsTheParserReadsThem) {
  // Long strings take other ways into the document (copied from the text, or moved from the
  // parser); the document and the faults stay the parser's own, positions after them included.
  const std::string plain(20000, 'Q');
  // All these strings exceed the 16384-byte threshold; different letters and lengths make a
  // swapped pair show up as unequal documents.
  const std::string other = std::string(20000, 'x') + "/+=";
  // The backslash rules out copying from the text, so the parser builds this one and it is moved
  // out.
  const std::string escaped = std::string(20000, 'e') + "\\n\\u00e9";
  const std::string accented = std::string(20000, 'a') + "\xC3\xA9";
  const std::string q = "\"";
  // Long strings appear as keys and values, and a repeated key must keep its last value, "short".
  // Each faulty text starts with its value and has its closing bracket: a leading blank would
  // shift the parser's columns against Json::parse, and a cut-off text would get the
  // unexpected-end wording.
  const std::string texts[] = {
      "{\"k\":" + q + plain + q + "}",
      " " + q + plain + q + " ",
      "{" + q + plain + q + ":1," + q + other + q + ":[" + q + plain + q + ",2," + q + other + q + "]}",
      "{\"k\":" + q + plain + q + ",\"k\":\"short\",\"j\":" + q + escaped + q + "}",
      "[" + q + accented + q + ",{\"d\":" + q + other + q + "}, \"s\" ," + q + plain + q + "]",
      // Faults after, between and inside long strings.
      "{\"k\":" + q + plain + q + " x}",
      "[" + q + plain + q + " " + q + other + q + "]",
      "[1" + q + plain + q + "]",
      "{" + q + plain + q + "}",
      "[" + q + plain + q + ",]",
      "[" + q + plain + "\x01" + q + "]",
      "[" + q + plain + "\xFF" + q + "]",
      "{\"k\":" + q + plain + q + ",\"n\":1e999}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string want;
    Json expected;
    try {
      expected = Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      want = e.what();
      // Drops the exception tag up to and including "] ", as the decoder does with its own errors.
      want.erase(0, want.find("] ") + 2);
    }
    auto got = parse(text);
    if (want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // Comparing inside EXPECT_TRUE keeps a failure from printing both huge documents.
      EXPECT_TRUE(*got == expected);
    } else {
      EXPECT_EQ(errorOf(got), want);
    }
  }
}

TEST(JsonParse, DepthLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(errorOf(parse(deep)), "exceeded max depth");
  // Never closed, but the scan gives up at bracket 10001, so the depth fault wins over the missing
  // end.
  std::string huge(1000000, '[');
  EXPECT_EQ(errorOf(parseFirst(huge)), "exceeded max depth");
}

TEST(JsonDecodeDocument, TrailingPolicies) {
  struct Case {
    std::string text;
    Trailing trailing;
    std::string error;  // "" = ok
  };
  // The same text can fail differently by policy: "{} 5" is a type error when the second value is
  // read as an empty record, but plain trailing data under kRefuseAnyValue. A bad first value
  // fails before the policy matters, so an empty text is refused even with kIgnore.
  const Case cases[] = {
      {"{\"a\":1} \n", Trailing::kRefuseEmptyRecord, ""},
      {"{\"a\":1}{}", Trailing::kRefuseEmptyRecord, "doc: trailing data"},
      {"{\"a\":1} null", Trailing::kRefuseEmptyRecord, "doc: trailing data"},
      {"{} {\"a\":1}", Trailing::kRefuseEmptyRecord, "doc trailing data: json: unknown field \"a\""},
      {"{} 5", Trailing::kRefuseEmptyRecord,
       "doc trailing data: json: cannot unmarshal number into record of type object"},
      {"{} []", Trailing::kRefuseEmptyRecord,
       "doc trailing data: json: cannot unmarshal array into record of type object"},
      {"{} x", Trailing::kRefuseEmptyRecord,
       "doc trailing data: invalid character 'x' looking for beginning of value"},
      {"{} {", Trailing::kRefuseEmptyRecord, "doc trailing data: unexpected EOF"},
      {"{}\t", Trailing::kRefuseAnyValue, ""},
      {"{} {\"a\":1}", Trailing::kRefuseAnyValue, "doc: trailing data"},
      {"{} 5", Trailing::kRefuseAnyValue, "doc: trailing data"},
      {"{}{}", Trailing::kRefuseAnyValue, "doc: trailing data"},
      {"{} x", Trailing::kRefuseAnyValue,
       "doc trailing data: invalid character 'x' looking for beginning of value"},
      {"{} \r\n", Trailing::kRefuseAnyText, ""},
      {"{} {}", Trailing::kRefuseAnyText, "doc: trailing data"},
      {"{} x", Trailing::kRefuseAnyText, "doc: trailing data"},
      {"{} garbage", Trailing::kIgnore, ""},
      {"", Trailing::kIgnore, "doc: EOF"},
      {"{\"a\":", Trailing::kRefuseAnyValue, "doc: unexpected EOF"},
      {"x {}", Trailing::kRefuseAnyValue, "doc: invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeDocument(c.text, "doc", c.trailing);
    EXPECT_EQ(errorOf(r), c.error.empty() ? "<ok>" : c.error);
  }
  // The document returned is the first value itself, with the white space after it accepted.
  EXPECT_EQ((*decodeDocument("{\"a\":7} ", "doc", Trailing::kRefuseAnyValue))["a"], 7);
}

}  // namespace
}  // namespace tovrel::base::json::documenttest
