/*
 * Pins down the vocabulary rules with tables of accepted and refused words. The error texts are
 * compared in full, so a change of wording in the checks shows up here. Most rows differ from a
 * valid value in one detail, such as a trailing space, a capital or one character too many.
 */
#include "agent/internal/protocol/vocabulary.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::protocol {
namespace {

// Success becomes the empty string, so a row with an empty error expects the check to pass.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().text(); }

// Besides the two valid pairs, the rows cross their halves, add a trailing space and leave both
// empty. The quotes in the message make that space visible.
TEST(ExecutionIdentity, OnlyTheTwoPairs) {
  struct Case {
    std::string level, variant, error;
  } cases[] = {
      {"shielded", "native_managed", ""},
      {"unshielded", "connected_endpoint", ""},
      {"shielded", "connected_endpoint",
       "unsupported execution identity \"shielded\"/\"connected_endpoint\""},
      {"unshielded", "native_managed", "unsupported execution identity \"unshielded\"/\"native_managed\""},
      {"shielded ", "native_managed", "unsupported execution identity \"shielded \"/\"native_managed\""},
      {"", "", "unsupported execution identity \"\"/\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.variant);
    EXPECT_EQ(errorOf(ValidateExecutionIdentity(c.level, c.variant)), c.error);
  }
}

// One row for each outcome, in the order of the checks: equal pairs, a bad given pair, a bad
// expected pair, and two valid pairs that differ.
TEST(ExecutionIdentity, ExpectedPair) {
  struct Case {
    std::string level, variant, expectedLevel, expectedVariant, error;
  } cases[] = {
      {"shielded", "native_managed", "shielded", "native_managed", ""},
      {"shielded", "native", "shielded", "native_managed",
       "unsupported execution identity \"shielded\"/\"native\""},
      {"shielded", "native_managed", "x", "y",
       "invalid expected execution identity: unsupported execution identity \"x\"/\"y\""},
      {"unshielded", "connected_endpoint", "shielded", "native_managed",
       "execution identity unshielded/connected_endpoint does not match executor shielded/native_managed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.variant + " vs " + c.expectedLevel + "/" + c.expectedVariant);
    EXPECT_EQ(
        errorOf(ValidateExpectedExecutionIdentity(c.level, c.variant, c.expectedLevel, c.expectedVariant)),
        c.error);
  }
}

// Slugs of 64 and 65 letters sit on either side of the limit. The others break one rule each,
// among them the first character, the allowed set and the lower-case prefix.
TEST(PersonalAlias, Rule) {
  struct Case {
    std::string alias;
    bool valid;
  } cases[] = {
      {"my/a", true},
      {"my/coder_2", true},
      {"my/" + std::string(64, 'a'), true},
      {"my/" + std::string(65, 'a'), false},
      {"my/", false},
      {"my/1abc", false},
      {"my/_abc", false},
      {"my/Abc", false},
      {"my/a-b", false},
      {"my/a b", false},
      {"my/caf\xc3\xa9", false},
      {"My/abc", false},
      {"abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_EQ(validRequestedPersonalAlias(c.alias), c.valid);
  }
}

// The second row has two separators and must be cut at the first. "address_in_use:x" gives nothing
// because the separator includes the space.
TEST(RefusalCode, CodeBeforeTheFirstSeparator) {
  struct Case {
    std::string reason, code;
  } cases[] = {
      {"address_in_use: my/coder", "address_in_use"},
      {"admission_rejected: a: b", "admission_rejected"},
      {"Address_in_use: x", ""},
      {"a-b: x", ""},
      {": address_in_use", ""},
      {"address_in_use", ""},
      {"address_in_use:x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(RefusalCode(c.reason), c.code);
  }
}

TEST(Vocabulary, KindsAndCapabilities) {
  for (const char* kind : {"chat", "ocr", "embeddings", "translation", "speech_to_text"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(validKind(kind));
    EXPECT_TRUE(validCapability(kind));
  }
  // These words are capabilities but not kinds, so the two checks must differ on them.
  for (const char* word : {"streaming", "tools", "json_object", "json_schema"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(validKind(word));
    EXPECT_TRUE(validCapability(word));
  }
  // A kind with a capital and a word in neither list are refused.
  EXPECT_FALSE(validKind("Chat"));
  EXPECT_FALSE(validCapability("vision"));
}

}  // namespace
}  // namespace tovrel::protocol
