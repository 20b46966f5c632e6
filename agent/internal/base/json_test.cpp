#include "agent/internal/base/json.h"

#include <gtest/gtest.h>

namespace tovrel::base::json {
namespace {

std::string errorOf(const Status& s) { return s ? std::string("<ok>") : s.error().text(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonWrite, KeepsKeyOrderAndReplacesInvalidUTF8) {
  OJson o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  o["bad"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(dump(o),
            "{\"zeta\":1,\"alpha\":\"x\",\"bad\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_EQ(dumpIndented(OJson{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(JsonWrite, OmitEmpty) {
  OJson o = OJson::object();
  putOmitEmpty(o, "s0", std::string());
  putOmitEmpty(o, "s", std::string("v"));
  putOmitEmpty(o, "i0", int64_t{0});
  putOmitEmpty(o, "i", int64_t{-2});
  putOmitEmpty(o, "b0", false);
  putOmitEmpty(o, "b", true);
  putOmitEmpty(o, "d0", 0.0);
  putOmitEmpty(o, "d", 0.5);
  putOmitEmpty(o, "l0", std::vector<std::string>{});
  putOmitEmpty(o, "l", std::vector<std::string>{"x"});
  putOmitEmpty(o, "n", OJson());
  putOmitEmpty(o, "o0", OJson::object());
  putOmitEmpty(o, "a0", OJson::array());
  putOmitEmpty(o, "o", OJson{{"k", 1}});
  EXPECT_EQ(dump(o), R"({"s":"v","i":-2,"b":true,"d":0.5,"l":["x"],"o":{"k":1}})");
}

TEST(JsonParse, WholeAndFirstValue) {
  struct Case {
    std::string text;
    std::string parseError;  // "" = ok
    size_t firstEnd;         // 0 = parseFirst fails
    std::string firstError;
  };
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
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->end, c.firstEnd);
    }
  }
  EXPECT_EQ((*parse(" {\"a\":[1,\"}]\\\"\"]} "))["a"][1], "}]\"");
}

TEST(JsonParse, MalformedInsideValueIsReadable) {
  // Faults inside a container come from the parser, without its exception tag.
  for (const char* text : {"{\"a\" 1}", "{\"a\" x", "[1,]", "{\"a\":1]", "\"\x01\""}) {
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
  const std::string other = std::string(20000, 'x') + "/+=";
  const std::string escaped = std::string(20000, 'e') + "\\n\\u00e9";
  const std::string accented = std::string(20000, 'a') + "\xC3\xA9";
  const std::string q = "\"";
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
      want.erase(0, want.find("] ") + 2);
    }
    auto got = parse(text);
    if (want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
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
  std::string huge(1000000, '[');
  EXPECT_EQ(errorOf(parseFirst(huge)), "exceeded max depth");
}

TEST(JsonDecodeDocument, TrailingPolicies) {
  struct Case {
    std::string text;
    Trailing trailing;
    std::string error;  // "" = ok
  };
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
  EXPECT_EQ((*decodeDocument("{\"a\":7} ", "doc", Trailing::kRefuseAnyValue))["a"], 7);
}

struct Rec {
  std::string s = "keep";
  bool b = false;
  int64_t i = 1;
  uint64_t u = 2;
  int n = 3;
  double d = 4;
  std::vector<std::string> l{"keep"};
  std::optional<std::string> o;
};

Status readRec(const Json& v, Rec& r, Unknown unknown = Unknown::kRefuse) {
  ObjectReader rd(v, unknown, "Rec");
  rd.field("s", r.s).field("b", r.b).field("i", r.i).field("u", r.u).field("n", r.n).field("d", r.d);
  rd.field("l", r.l).field("o", r.o);
  return rd.finish();
}

TEST(JsonObjectReader, ReadsTypedFields) {
  Rec r;
  ASSERT_TRUE(readRec(*parse(R"({"s":"v","b":true,"i":-9007199254740993,"u":18446744073709551615,
      "n":2147483647,"d":1.5,"l":["a","b"],"o":"x"})"),
                      r));
  EXPECT_EQ(r.s, "v");
  EXPECT_TRUE(r.b);
  EXPECT_EQ(r.i, -9007199254740993);
  EXPECT_EQ(r.u, 18446744073709551615u);
  EXPECT_EQ(r.n, 2147483647);
  EXPECT_EQ(r.d, 1.5);
  EXPECT_EQ(r.l, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.o, "x");

  // Missing and null keep the defaults; null empties a list and clears an optional.
  Rec keep;
  keep.o = "was";
  ASSERT_TRUE(readRec(*parse(R"({"s":null,"i":null,"l":null,"o":null})"), keep));
  EXPECT_EQ(keep.s, "keep");
  EXPECT_EQ(keep.i, 1);
  EXPECT_TRUE(keep.l.empty());
  EXPECT_FALSE(keep.o);
  Rec fromNull;
  EXPECT_TRUE(readRec(Json(), fromNull));
  EXPECT_EQ(fromNull.s, "keep");
}

TEST(JsonObjectReader, Failures) {
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into Rec of type object"},
      {"\"x\"", "json: cannot unmarshal string into Rec of type object"},
      {R"({"s":1})", "json: cannot unmarshal number into field \"s\" of type string"},
      {R"({"b":"true"})", "json: cannot unmarshal string into field \"b\" of type bool"},
      {R"({"b":0})", "json: cannot unmarshal number into field \"b\" of type bool"},
      {R"({"i":"1"})", "json: cannot unmarshal string into field \"i\" of type int64"},
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into field \"i\" of type int64"},
      {R"({"i":1e-1})", "json: cannot unmarshal number 0.1 into field \"i\" of type int64"},
      // a whole number written as a float is no integer
      {R"({"i":1.0})", "json: cannot unmarshal number 1.0 into field \"i\" of type int64"},
      {R"({"i":1e3})", "json: cannot unmarshal number 1000.0 into field \"i\" of type int64"},
      {R"({"n":-2E1})", "json: cannot unmarshal number -20.0 into field \"n\" of type int"},
      {R"({"u":0.0})", "json: cannot unmarshal number 0.0 into field \"u\" of type uint64"},
      {R"({"i":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field \"i\" of type int64"},
      {R"({"i":1e19})", "json: cannot unmarshal number 1e+19 into field \"i\" of type int64"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field \"u\" of type uint64"},
      {R"({"n":2147483648})", "json: cannot unmarshal number 2147483648 into field \"n\" of type int"},
      {R"({"d":"1"})", "json: cannot unmarshal string into field \"d\" of type float64"},
      {R"({"l":"a"})", "json: cannot unmarshal string into field \"l\" of type []string"},
      {R"({"l":["a",1]})", "json: cannot unmarshal number into field \"l\" of type string"},
      {R"({"o":{}})", "json: cannot unmarshal object into field \"o\" of type string"},
      {R"({"s":"v","x\"y":1})", "json: unknown field \"x\\\"y\""},
      // the first failure wins, before unknown keys
      {R"({"zz":1,"s":1,"b":1})", "json: cannot unmarshal number into field \"s\" of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    EXPECT_EQ(errorOf(readRec(*parse(c.text), r)), c.error);
  }
  Rec r;
  EXPECT_TRUE(readRec(*parse(R"({"s":"v","extra":[1]})"), r, Unknown::kIgnore));
  EXPECT_EQ(r.s, "v");
  Rec failed;
  EXPECT_FALSE(readRec(*parse(R"({"s":"v","i":1.5})"), failed));
}

TEST(JsonObjectReader, NestedKnownAndLists) {
  Json v = *parse(R"({"inner":{"k":"v"},"list":[{"k":"a"},{"k":"b"}],"skip":1,"nul":null})");
  std::vector<std::string> ks;
  bool sawNull = false;
  ObjectReader rd(v, Unknown::kRefuse);
  rd.nested("inner",
            [&](const Json& j) -> Status {
              std::string k;
              TOVREL_TRYV(ObjectReader(j, Unknown::kRefuse).field("k", k).finish());
              ks.push_back(k);
              return Status{};
            })
      .nested("list",
              [&](const Json& j) {
                return forEachElement(j, "list", [&](const Json& e) -> Status {
                  std::string k;
                  TOVREL_TRYV(ObjectReader(e, Unknown::kRefuse).field("k", k).finish());
                  ks.push_back(k);
                  return Status{};
                });
              })
      .nested("nul",
              [&](const Json& j) {
                sawNull = j.is_null();
                return Status{};
              })
      .nested("absent", [&](const Json&) -> Status { return fail("must not run"); })
      .known("skip");
  EXPECT_TRUE(rd.has("nul"));
  EXPECT_FALSE(rd.hasValue("nul"));
  EXPECT_TRUE(rd.hasValue("skip"));
  EXPECT_FALSE(rd.has("absent"));
  ASSERT_TRUE(rd.finish());
  EXPECT_EQ(ks, (std::vector<std::string>{"v", "a", "b"}));
  EXPECT_TRUE(sawNull);

  Json nestedBad = *parse(R"({"a":{"x":1}})");
  ObjectReader bad(nestedBad, Unknown::kRefuse);
  bad.nested("a", [](const Json& j) { return ObjectReader(j, Unknown::kRefuse).finish(); });
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(errorOf(bad.finish()), "json: unknown field \"x\"");

  EXPECT_TRUE(forEachElement(Json(), "l", [](const Json&) -> Status { return fail("no"); }));
  EXPECT_EQ(errorOf(forEachElement(Json::object(), "l", [](const Json&) { return Status{}; })),
            "json: cannot unmarshal object into field \"l\" of type array");
}

}  // namespace
}  // namespace tovrel::base::json
