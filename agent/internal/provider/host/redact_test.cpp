// Redaction of texts for reports and the person: each kind of secret, the home folder, invalid
// UTF-8 and the shortening of very long texts.
#include "agent/internal/provider/host/redact.h"

#include <gtest/gtest.h>

#include "agent/internal/base/text.h"

namespace tovrel::provider {
namespace {

// Each case runs with the home folder "/home/ann". The literal case also passes an empty literal,
// which must change nothing. The bearer match includes the closing "==" but ends before ";", and
// the address case shows that "?" and "#" may stand in a password while the scheme keeps its upper
// case.
TEST(RedactDiagnostic, ReplacesSecretsAndTheHomeFolder) {
  const struct {
    const char* name;
    std::string in;
    std::vector<std::string> literals;
    std::string want;
  } cases[] = {
      {"literal", "key=s3cret and s3cret", {"s3cret", ""}, "key=[redacted] and [redacted]"},
      {"service tokens in any case",
       "node TVR_NODE_ab-c_1 sk tvr_sk_Z9 pair tvr_pair_x",
       {},
       "node [redacted] sk [redacted] pair [redacted]"},
      {"token not at a word start", "xtvr_node_abc", {}, "xtvr_node_abc"},
      {"unknown token word", "tvr_user_abc", {}, "tvr_user_abc"},
      {"bearer credential",
       "Authorization: Bearer abc.DEF_~+/-==; next",
       {},
       "Authorization: [redacted]; next"},
      {"user information of a web address",
       "GET https://me:pw@example.com/x and HTTP://u:p?q#@h:1",
       {},
       "GET https://[redacted]@example.com/x and HTTP://[redacted]@h:1"},
      {"a user name without a password",
       "http://u@h:1 and https://me@example.com",
       {},
       "http://u@h:1 and https://me@example.com"},
      {"home folder", "open /home/ann/models/a.gguf", {}, "open ~/models/a.gguf"},
      {"invalid UTF-8",
       "a\xff"
       "b\xC3\xA9",
       {},
       "ab\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactDiagnosticWithHome(c.in, c.literals, "/home/ann"), c.want);
  }
  // With "/" as home there is no home folder to replace, so both paths come back unchanged.
  EXPECT_EQ(redactDiagnosticWithHome("/home/ann", {}, "/"), "/home/ann");
  EXPECT_EQ(redactDiagnosticWithHome("/x/y", {}, "/"), "/x/y");
}

TEST(RedactDiagnostic, ShortensLongTextsAroundTheMiddle) {
  // The text has 200000 + 2 + 100000 = 300002 bytes, above the limit of 262144. The two-byte
  // character sits at offset 200000, inside the head part, and must survive whole.
  std::string text(200000, 'a');  // built in steps: g++ 12 warns falsely on the + chain here
  text += "\xC3\xA9";
  text.append(100000, 'b');
  const std::string out = redactDiagnosticWithHome(text, {}, "");
  const std::string line = "\n" + std::string(kRedactedShortenedLine) + "\n";
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos);
  // An upper bound, because cutting at a character boundary may leave the head a little shorter.
  EXPECT_LE(at, kRedactedHeadBytes);
  // The tail is made of one-byte letters, so no boundary shifts it and its length is exact.
  EXPECT_EQ(out.size() - at - line.size(), kRedactedTailBytes);
  EXPECT_TRUE(base::validUTF8(out));
  // A text of exactly the limit is not shortened; shortening starts one byte above it.
  EXPECT_EQ(redactDiagnosticWithHome(std::string(kRedactedTextLimit, 'a'), {}, "").size(),
            kRedactedTextLimit);
}

}  // namespace
}  // namespace tovrel::provider
