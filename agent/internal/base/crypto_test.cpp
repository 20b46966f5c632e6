/*
 * Compares digests with fixed known values, and file hashing with in-memory hashing of the same
 * bytes. Random output is checked only by its length and by two draws differing. The file test
 * works in a fresh folder under /tmp and removes it at the end.
 */
#include "agent/internal/base/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/internal/base/files.h"

namespace tovrel::base {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(sha256Hex(c.in), c.hex);
    EXPECT_EQ(sha256(c.in).size(), 32u);
    // Fed in uneven pieces, the digest is the same.
    Sha256 h;
    // i advances by the old step before step grows, so pieces of 1, 4, 13 and 40 bytes start at 0,
    // 1, 5 and 18. substr clips the last one: "abc" is fed as "a" and "bc".
    for (size_t i = 0, step = 1; i < c.in.size(); i += step, step = step * 3 + 1) {
      h.update(std::string_view(c.in).substr(i, step));
    }
    EXPECT_EQ(h.finishHex(), c.hex);
    // A finished digest starts again from empty.
    EXPECT_EQ(h.finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

TEST(CryptoTest, Sha256File) {
  std::string tmpl = "/tmp/tovrel-crypto-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string path = joinPath(tmpl, "big");
  // With 1 MiB reads this takes three full chunks and a last one of 17 bytes.
  std::string data(3 * (1 << 20) + 17, 'a');  // crosses several read chunks
  ASSERT_TRUE(writeFileAtomic(path, data, {.sync = false}));
  auto digest = sha256FileHex(path);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, sha256Hex(data));

  auto missing = sha256FileHex(joinPath(tmpl, "none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + joinPath(tmpl, "none") + ": no such file or directory");
  // A folder can be opened read-only, so the failure comes from the first read and the message
  // names that step.
  auto folder = sha256FileHex(tmpl);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + tmpl + ": is a directory");
  ASSERT_TRUE(removeAll(tmpl));
}

TEST(CryptoTest, RandomZeroCompare) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // The fallback "x" tells a failure apart from a successful empty result.
  EXPECT_EQ(randomBytes(0).value_or("x"), "");

  std::string secret = "token-value";
  const char* data = secret.data();
  size_t n = secret.size();
  secureZero(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(data, n), std::string(n, '\0'));  // same buffer: clear() keeps it

  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace tovrel::base
