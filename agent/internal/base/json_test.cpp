/*
 * Tests the JSON helpers in both directions. Writing goes through dump, dumpIndented and
 * putOmitEmpty. Reading goes through ObjectReader: chained calls fetch fields or run callbacks on
 * nested values, the first failure is kept, and finish returns it or else complains about a key
 * that no call asked for. Most typed reads share readRec, whose call order therefore decides which
 * error a text with several mistakes gives.
 */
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
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as one escape. The lone byte 0xff is not valid UTF-8 and comes out as EF BF BD, the
  // encoding of U+FFFD.
  o["bad"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(dump(o),
            "{\"zeta\":1,\"alpha\":\"x\",\"bad\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_EQ(dumpIndented(OJson{{"a", 1}}), "{\n  \"a\": 1\n}");
}

// Keys ending in 0 carry the empty value of their type and must vanish; their partners must stay,
// in call order. Negative numbers are not empty, so -2 is written.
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
  // A null, an empty object and an empty array count as empty too, although each is a real JSON
  // value.
  putOmitEmpty(o, "n", OJson());
  putOmitEmpty(o, "o0", OJson::object());
  putOmitEmpty(o, "a0", OJson::array());
  putOmitEmpty(o, "o", OJson{{"k", 1}});
  EXPECT_EQ(dump(o), R"({"s":"v","i":-2,"b":true,"d":0.5,"l":["x"],"o":{"k":1}})");
}

// The defaults of s, i, u, n, d and l differ from zero or empty, so a field that was left alone
// can be told from one that was reset.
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

// Reads the fields in the order s, b, i, u, n, d, l, o. Unknown keys can only be judged in finish,
// after every field has claimed its key.
Status readRec(const Json& v, Rec& r, Unknown unknown = Unknown::kRefuse) {
  ObjectReader rd(v, unknown, "Rec");
  rd.field("s", r.s).field("b", r.b).field("i", r.i).field("u", r.u).field("n", r.n).field("d", r.d);
  rd.field("l", r.l).field("o", r.o);
  return rd.finish();
}

TEST(JsonObjectReader, ReadsTypedFields) {
  Rec r;
  // The numbers sit at the edges: -9007199254740993 is -(2^53 + 1), which a double would round to
  // -9007199254740992, 18446744073709551615 is the largest uint64, and 2147483647 is the largest
  // 32-bit int.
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
  // Filled first, so that the null below has something to clear.
  keep.o = "was";
  ASSERT_TRUE(readRec(*parse(R"({"s":null,"i":null,"l":null,"o":null})"), keep));
  EXPECT_EQ(keep.s, "keep");
  EXPECT_EQ(keep.i, 1);
  EXPECT_TRUE(keep.l.empty());
  EXPECT_FALSE(keep.o);
  // A null document reads like an object without keys: no error, and the defaults stay.
  Rec fromNull;
  EXPECT_TRUE(readRec(Json(), fromNull));
  EXPECT_EQ(fromNull.s, "keep");
}

TEST(JsonObjectReader, Failures) {
  struct Case {
    const char* text;
    std::string error;
  };
  // A wrong JSON type is reported by its kind alone, while a number that does not fit is shown
  // with its value as parsed, not as typed: 1e3 appears as 1000.0. The range cases lie one past
  // the limit: 9223372036854775808 is 2^63 and 2147483648 is 2^31.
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
  // s reads well before i fails; only the failure is checked, not what the record then holds.
  EXPECT_FALSE(readRec(*parse(R"({"s":"v","i":1.5})"), failed));
}

TEST(JsonObjectReader, NestedKnownAndLists) {
  Json v = *parse(R"({"inner":{"k":"v"},"list":[{"k":"a"},{"k":"b"}],"skip":1,"nul":null})");
  std::vector<std::string> ks;
  bool sawNull = false;
  // With kRefuse each key of v has to be claimed: inner, list and nul by nested, skip by known.
  // Leaving one out would make finish fail.
  ObjectReader rd(v, Unknown::kRefuse);
  rd.nested("inner",
            [&](const Json& j) -> Status {
              std::string k;
              // A failure inside leaves the callback here, so ks gets a value only from an object
              // that read completely.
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
                // The callback also runs for a key whose value is null, so it has to handle null
                // itself; only a missing key skips it.
                sawNull = j.is_null();
                return Status{};
              })
      .nested("absent", [&](const Json&) -> Status { return fail("must not run"); })
      .known("skip");
  // has asks whether the key is present, hasValue whether it is present and not null.
  EXPECT_TRUE(rd.has("nul"));
  EXPECT_FALSE(rd.hasValue("nul"));
  EXPECT_TRUE(rd.hasValue("skip"));
  EXPECT_FALSE(rd.has("absent"));
  ASSERT_TRUE(rd.finish());
  // The order follows the nested calls, then the elements within the list.
  EXPECT_EQ(ks, (std::vector<std::string>{"v", "a", "b"}));
  EXPECT_TRUE(sawNull);

  Json nestedBad = *parse(R"({"a":{"x":1}})");
  ObjectReader bad(nestedBad, Unknown::kRefuse);
  bad.nested("a", [](const Json& j) { return ObjectReader(j, Unknown::kRefuse).finish(); });
  // The callback's error is held by the outer reader at once, before finish, and its text gains no
  // prefix.
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(errorOf(bad.finish()), "json: unknown field \"x\"");

  // A null list counts as empty: the callback would fail if it ran.
  EXPECT_TRUE(forEachElement(Json(), "l", [](const Json&) -> Status { return fail("no"); }));
  EXPECT_EQ(errorOf(forEachElement(Json::object(), "l", [](const Json&) { return Status{}; })),
            "json: cannot unmarshal object into field \"l\" of type array");
}

}  // namespace
}  // namespace tovrel::base::json
