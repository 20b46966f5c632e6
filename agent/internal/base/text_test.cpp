/*
 * Pins down the text helpers whose results depend on exact bytes: quoting, trimming, cutting and
 * validating UTF-8, small ASCII and list helpers, and whole-text integer parsing. Tables pair an
 * input with the wanted result. Non-ASCII bytes are written as hex escapes, so malformed sequences
 * can stand beside well-formed ones. The tests share no state and may run in any order.
 */
#include "agent/internal/base/text.h"

#include <gtest/gtest.h>

namespace tovrel::base {
namespace {

TEST(TextTest, QuoteLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},  // C1 controls
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                                  // no-break space
      {"\xc2\xad", R"("\u00ad")"},                        // soft hyphen (format)
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // line and paragraph separators
      {"\xef\xbb\xbf"
       "x",
       R"("\ufeffx")"},                         // byte order mark
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"e\xcc\x81 \xd0\x96 \xd8\xb9 \xe2\x82\xac \xef\xbf\xbd",
       "\"e\xcc\x81 \xd0\x96 \xd8\xb9 \xe2\x82\xac \xef\xbf\xbd\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82"
       "x",
       R"("\xe2\x82x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// White space is judged by whole runes, not bytes: U+0085, encoded as C2 85, is trimmed, while a
// lone 85 byte stays.
TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t x y \r\n", "x y"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                              // no-break and ideographic spaces
      {"\xc2\x85x\xe2\x80\xa8", "x"},                              // NEL, line separator
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"\x85x\xa0", "\x85x\xa0"},  // lone bytes are not runes
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    // The input goes through quote so that a failure message shows white space and stray bytes as
    // escapes.
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(TextTest, Utf8Cuts) {
  const std::string s = "h\xc3\xa9llo";  // é takes bytes 1 and 2
  EXPECT_EQ(truncateUTF8(s, 0), "");
  // Two bytes would end inside é, so the cut moves back to just after h.
  EXPECT_EQ(truncateUTF8(s, 2), "h");
  EXPECT_EQ(truncateUTF8(s, 3), "h\xc3\xa9");
  EXPECT_EQ(truncateUTF8(s, 100), s);
  // Five bytes hold the first three-byte character and two bytes of the second, which is dropped
  // whole.
  EXPECT_EQ(truncateUTF8("\xe6\x97\xa5\xe6\x9c\xac", 5), "\xe6\x97\xa5");
  EXPECT_EQ(truncateUTF8("\xf0\x9f\x98\x80", 3), "");
  // Invalid bytes are cut like single characters.
  EXPECT_EQ(truncateUTF8("a\x80\x80\x80\x80", 3), "a\x80\x80");
  EXPECT_EQ(truncateUTF8("\xff\xff\xff", 2), "\xff\xff");
  EXPECT_EQ(truncateUTF8("ab\xe6\x97", 3), "ab\xe6");  // a truncated sequence is already invalid

  // The last four bytes begin with A9, the second half of é, so the start moves forward and only
  // three bytes are returned.
  EXPECT_EQ(lastBytesUTF8(s, 4), "llo");
  EXPECT_EQ(lastBytesUTF8(s, 5), "\xc3\xa9llo");
  EXPECT_EQ(lastBytesUTF8("\xe6\x97\xa5\xe6\x9c\xac", 5), "\xe6\x9c\xac");
  EXPECT_EQ(lastBytesUTF8("\x80\x80x", 2), "\x80x");
  EXPECT_EQ(lastBytesUTF8(s, 0), "");

  EXPECT_TRUE(validUTF8(s));
  EXPECT_TRUE(validUTF8(""));
  EXPECT_FALSE(validUTF8("a\xc3"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));
  // A run of adjacent invalid bytes gives one replacement: FF FE becomes a single "?", and the
  // unfinished C3 at the end gives another.
  EXPECT_EQ(toValidUTF8("a\xff\xfe"
                        "b\xc3",
                        "?"),
            "a?b?");
  EXPECT_EQ(toValidUTF8("a\xff"
                        "b",
                        ""),
            "ab");
  EXPECT_EQ(toValidUTF8("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(runes("a\xff\xc3\xa9"), (std::vector<char32_t>{'a', 0xFFFD, 0xE9}));
  EXPECT_EQ(runeCount("a\xff\xc3\xa9\xf0\x9f\x98\x80"), 4u);
}

TEST(TextTest, SmallStringHelpers) {
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  // An empty separator splits between characters, so the two bytes of é stay together.
  EXPECT_EQ(split("a\xc3\xa9", ""), (std::vector<std::string>{"a", "\xc3\xa9"}));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(trimRight("path///", "/"), "path");
  EXPECT_EQ(trimRight("///", "/"), "");
  // The cutset is a set of characters: C2 A1 is one two-byte member, removed as often as it leads
  // the text.
  EXPECT_EQ(trimLeft("\xc2\xa1\xc2\xa1hola!", "\xc2\xa1"), "hola!");
  EXPECT_EQ(trimLeft("xyz", ""), "xyz");
  EXPECT_EQ(toLowerASCII("MiXeD \xc3\x89"), "mixed \xc3\x89");
  EXPECT_EQ(toUpperASCII("wss"), "WSS");
  EXPECT_EQ(lowerFirstASCII("No Such File"), "no Such File");
  EXPECT_EQ(lowerFirstASCII("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(lowerFirstASCII(""), "");
  EXPECT_TRUE(equalFoldASCII("HTTPS", "https"));
  EXPECT_FALSE(equalFoldASCII("http", "https"));
  // The two differ only in bit 0x20, as the two cases of a letter do, so folding must not apply to
  // bytes that are not letters.
  EXPECT_FALSE(equalFoldASCII("[", "{"));
}

TEST(TextTest, ParseIntegers) {
  EXPECT_EQ(parseInt64("0"), 0);
  EXPECT_EQ(parseInt64("+42"), 42);
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseUint64("18446744073709551615"), UINT64_MAX);
  // Signs without digits, spaces and numbers one past either end of the range are refused, not
  // partly read or clamped.
  for (const char* bad :
       {"", "-", "+", " 1", "1 ", "1_0", "0x10", "9223372036854775808", "-9223372036854775809", "1.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseInt64(bad));
  }
  // The unsigned parser takes no sign, not even a plus; 18446744073709551616 is 2^64, one above
  // the largest value.
  for (const char* bad : {"", "+1", "-1", "18446744073709551616", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUint64(bad));
  }
}

}  // namespace
}  // namespace tovrel::base
