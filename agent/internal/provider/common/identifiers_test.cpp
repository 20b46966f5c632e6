/*
 * Holds the four identifier rules to their limits in one table: length, permitted characters and
 * the treatment of surrounding space. The rules differ on that space, since a local identifier is
 * trimmed before it is measured and a backend model name with such space is refused.
 */
#include "agent/internal/provider/common/identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::provider {
namespace {

TEST(IdentifierRulesTest, Table) {
  // The 19-byte prefix and 32 hex digits make 51 bytes, well under the limit of 160.
  const std::string ref32 = "backend_credential_0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    // Filled while the table is built, so every rule has already run before the loop compares
    // anything.
    bool got;
    bool want;
  };
  // Limits are tested on both sides, as with 180 and 181 bytes. " abc " passes a limit of 3
  // because its 5 bytes shrink to 3 when trimmed. The long credential reference has 19 + 142 = 161
  // bytes, one too many.
  const std::vector<Case> cases = {
      {"identifier trimmed to its limit", validLocalIdentifier(" abc ", 3), true},
      {"identifier over its limit", validLocalIdentifier("abcd", 3), false},
      {"identifier with inner space", validLocalIdentifier("a c", 3), false},
      {"identifier non-ASCII", validLocalIdentifier("caf\xC3\xA9", 10), false},
      {"identifier only space", validLocalIdentifier("   ", 10), false},
      {"identifier punctuation", validLocalIdentifier("a.b_c-D9", 10), true},
      {"backend model non-ASCII", validBackendModel("mod\xC3\xA8le"), true},
      {"backend model leading space", validBackendModel(" m"), false},
      {"backend model tab inside", validBackendModel("a\tb"), false},
      {"backend model DEL", validBackendModel("a\x7f"), false},
      {"backend model 180", validBackendModel(std::string(180, 'm')), true},
      {"backend model 181", validBackendModel(std::string(181, 'm')), false},
      {"backend model invalid UTF-8", validBackendModel("a\xC3"), false},
      {"backend model empty", validBackendModel(""), false},
      {"credential ref of the store", validCredentialRef(ref32), true},
      {"credential ref prefix without underscore", validCredentialRef("backend_credential"), false},
      {"credential ref prefix alone", validCredentialRef("backend_credential_"), true},
      {"credential ref with slash", validCredentialRef("backend_credential_/"), false},
      {"credential ref other prefix", validCredentialRef("other_credential_abc"), false},
      {"credential ref of 161", validCredentialRef("backend_credential_" + std::string(142, 'a')), false},
      {"slug empty", validPersonalSlug(""), false},
      {"slug of 64", validPersonalSlug(std::string(64, 'a')), true},
      {"slug of 65", validPersonalSlug(std::string(65, 'a')), false},
      {"slug digit first", validPersonalSlug("1abc"), false},
      {"slug underscore first", validPersonalSlug("_abc"), false},
      {"slug upper case", validPersonalSlug("aBc"), false},
      {"slug hyphen", validPersonalSlug("a-b"), false},
      {"slug digits and underscore", validPersonalSlug("a_1"), true},
  };
  for (const auto& tc : cases) {
    // Names the failing row, since the comparison itself shows only two booleans.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }
}

}  // namespace
}  // namespace tovrel::provider
