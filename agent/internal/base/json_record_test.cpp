/*
 * Tests record descriptions, the constant field lists that drive both encoding and decoding of a
 * struct. Whole holds a Part directly, as an optional and in a list, and adds a codec and a hook,
 * so that one description mixes plain, nested and custom handling. The tests write a value and
 * read it back, match the error for bad texts, and decode into filled values to see what stays.
 */
#include "agent/internal/base/json_record.h"

#include <gtest/gtest.h>

#include <cctype>

namespace tovrel::base::json::recordtest {
namespace {

struct Part {
  std::string Name;
  int64_t Size = 0;
};

struct Whole {
  std::string ID;
  bool Flag = false;
  std::vector<std::string> Tags;
  Part Main;
  std::optional<Part> Extra;
  std::vector<Part> Parts;
  std::string Upper;  // written in capitals, read as written
  std::string Seen;   // set by the hook when "seen" is present
};

// Codec for a single field. encode changes only the written text, so "up" goes out as "UP" and
// comes back as "UP"; empty lets kOmitted drop the field.
struct Capitals {
  static OJson encode(const std::string& v) {
    std::string up = v;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }
  static bool empty(const std::string& v) { return v.empty(); }
  static void decode(ObjectReader& reader, std::string_view key, std::string& out) { reader.field(key, out); }
};

// An empty Seen writes no key at all; "yes" is written as true and other text as false.
void writeSeen(OJson& o, const char* key, const Whole& w) {
  if (!w.Seen.empty()) o[key] = w.Seen == "yes";
}
// Marks the key as known first, so that kRefuse does not report it, then goes by presence alone:
// {"seen":0} sets Seen to "yes". The is_object check covers input such as [1], which has no keys.
void readSeen(const Json& object, ObjectReader& reader, std::string_view key, Whole& out) {
  reader.known(key);
  if (object.is_object() && reader.has(key)) out.Seen = "yes";
}

// Size 0 is left out, but an empty name is still written, as {"name":""}.
constexpr auto kPart = record<Part>("Part", Unknown::kRefuse, field("name", &Part::Name),
                                    field("size", &Part::Size, Empty::kOmitted));

// The order here is the order of the written keys and also decides which bad field is reported
// first. main, extra and parts share kPart, and with it kPart's refusal of unknown keys.
constexpr auto kWhole = record<Whole>(
    "Whole", Unknown::kRefuse, field("id", &Whole::ID), field("flag", &Whole::Flag, Empty::kOmitted),
    field("tags", &Whole::Tags, Empty::kNull), field("main", &Whole::Main, Empty::kWritten, kPart),
    field("extra", &Whole::Extra, Empty::kNull, kPart), field("parts", &Whole::Parts, Empty::kOmitted, kPart),
    field("upper", &Whole::Upper, Empty::kOmitted, Capitals{}), hook("seen", writeSeen, readSeen));

std::string errorOf(const Status& s) { return s ? std::string("<ok>") : s.error().text(); }

TEST(JsonRecord, WritesInListOrderWithEachEmptyRule) {
  Whole w;
  // id has no empty rule and is written as "", tags and extra become null, and flag, parts, upper
  // and seen disappear.
  EXPECT_EQ(dump(encode(w, kWhole)), R"({"id":"","tags":null,"main":{"name":""},"extra":null})");

  w.ID = "a";
  w.Flag = true;
  w.Tags = {"t"};
  w.Main = {"m", 3};
  w.Extra = Part{"e", 0};
  w.Parts = {{"p", 1}, {"q", 0}};
  w.Upper = "up";
  w.Seen = "yes";
  const std::string text =
      R"({"id":"a","flag":true,"tags":["t"],"main":{"name":"m","size":3},"extra":{"name":"e"},)"
      R"("parts":[{"name":"p","size":1},{"name":"q"}],"upper":"UP","seen":true})";
  EXPECT_EQ(dump(encode(w, kWhole)), text);

  auto back = decode(*parse(text), kWhole);
  ASSERT_TRUE(back) << back.error().text();
  w.Upper = "UP";
  EXPECT_EQ(back->ID, w.ID);
  EXPECT_EQ(back->Tags, w.Tags);
  EXPECT_EQ(back->Main.Size, 3);
  ASSERT_TRUE(back->Extra);
  EXPECT_EQ(back->Extra->Name, "e");
  ASSERT_EQ(back->Parts.size(), 2u);
  EXPECT_EQ(back->Parts[1].Name, "q");
  EXPECT_EQ(back->Upper, "UP");
  EXPECT_EQ(back->Seen, "yes");
}

TEST(JsonRecord, ReadsStrictlyInFieldOrder) {
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"x","main":null,"extra":null,"parts":null})", "<ok>"},
      {R"([1])", "json: cannot unmarshal array into Whole of type object"},
      // The first bad field in list order wins, whatever the key order of the text.
      {R"({"parts":[{"name":1}],"id":5})", "json: cannot unmarshal number into field \"id\" of type string"},
      {R"({"main":{"name":"m","other":1}})", "json: unknown field \"other\""},
      {R"({"extra":"x"})", "json: cannot unmarshal string into Part of type object"},
      {R"({"parts":{}})", "json: cannot unmarshal object into field \"parts\" of type array"},
      {R"({"parts":[{"size":1.5}]})", "json: cannot unmarshal number 1.5 into field \"size\" of type int64"},
      {R"({"id":"x","zzz":1})", "json: unknown field \"zzz\""},
      {R"({"seen":0})", "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Whole w;
    EXPECT_EQ(errorOf(decodeInto(*parse(c.text), kWhole, w)), c.error);
  }
  // Lenient reading ignores undefined keys but not wrong types.
  Whole w;
  EXPECT_EQ(errorOf(decodeInto(*parse(R"({"zzz":1,"main":{"other":2}})"), Unknown::kIgnore, kWhole, w)),
            "json: unknown field \"other\"");  // the nested record keeps its own rule
  EXPECT_EQ(errorOf(decodeInto(*parse(R"({"zzz":1})"), Unknown::kIgnore, kWhole, w)), "<ok>");
}

TEST(JsonRecord, AbsentAndNullKeepWhatWasThere) {
  Whole w;
  w.ID = "kept";
  w.Main.Name = "kept";
  w.Extra = Part{"kept", 1};
  w.Parts = {{"gone", 0}};
  // For extra, null means no change rather than a reset, so the Part set above survives.
  ASSERT_TRUE(decodeInto(*parse(R"({"id":null,"extra":null,"parts":null})"), kWhole, w));
  EXPECT_EQ(w.ID, "kept");
  EXPECT_EQ(w.Main.Name, "kept");
  ASSERT_TRUE(w.Extra);
  EXPECT_EQ(w.Extra->Name, "kept");
  EXPECT_TRUE(w.Parts.empty());  // null empties a list

  // An element that fails leaves the list as it was.
  w.Parts = {{"kept", 0}};
  // The first element decodes and the second fails on its numeric name, so a list filled in place
  // would already hold "a" here.
  EXPECT_FALSE(decodeInto(*parse(R"({"parts":[{"name":"a"},{"name":2}]})"), kWhole, w));
  ASSERT_EQ(w.Parts.size(), 1u);
  EXPECT_EQ(w.Parts[0].Name, "kept");
}

}  // namespace
}  // namespace tovrel::base::json::recordtest
