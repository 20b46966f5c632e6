// Verify against a repository signed at test time, with the real gpgv, and the ways an index can
// be forged, replayed or swapped.
#include "agent/internal/desktopupdate/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/desktopupdate/version.h"
#include "agent/internal/testing/signed_repository.h"

namespace tovrel::desktopupdate {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseFields;
using testing::SigningKey;

// Gives each test a fresh temporary folder with a signed repository of two versions. Tests take
// its index texts, alter or re-sign them, put them in a folder of their own and run Verify on
// that.
class VerifyTest : public ::testing::Test {
 protected:
  // One pair of keys serves the whole suite. key_ signs the repository and its keyring is the
  // default in verify; other_ is a signer which that keyring does not hold.
  static void SetUpTestSuite() {
    key_ = new SigningKey(SigningKey::create().value());
    other_ = new SigningKey(SigningKey::create("Someone Else").value());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/tovrel-verify-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto repo =
        testing::writeTestRepository(dir_ + "/repo", *key_, {{.version = "0.12.0"}, {.version = "0.11.14"}});
    // A fatal failure in SetUp keeps the test body from running, so repo_ is filled whenever a
    // test uses it.
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = *repo;
  }
  void TearDown() override { (void)base::removeAll(dir_); }

  // A folder holding the two index files.
  std::string folder(const std::string& name, const std::string& inRelease, const std::string& packages) {
    const std::string f = dir_ + "/" + name;
    // Helpers that return a value can't use ASSERT macros, which need a void function. A failure
    // here is recorded and the test goes on.
    EXPECT_TRUE(base::makeDirs(f));
    EXPECT_TRUE(base::writeFileInPlace(f + "/InRelease", inRelease));
    EXPECT_TRUE(base::writeFileInPlace(f + "/Packages", packages));
    return f;
  }
  // Signs a release text made for exactly these packages. A changed list signed this way still
  // matches its release, so the test reaches the checks that come after the digest.
  std::string signedBy(const SigningKey& key, const ReleaseFields& fields, const std::string& packages) {
    auto text = key.clearsign(testing::releaseText(fields, packages));
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : "";
  }
  // An empty keyring argument stands for the keyring of key_.
  base::Result<VerifiedPackage> verify(const std::string& f, const std::string& keyring = "") {
    return Verify(base::Context::background(), f, keyring.empty() ? key_->keyring() : keyring,
                  std::chrono::system_clock::now());
  }

  static SigningKey* key_;
  static SigningKey* other_;
  std::string dir_;
  testing::TestRepository repo_;
};

SigningKey* VerifyTest::key_ = nullptr;
SigningKey* VerifyTest::other_ = nullptr;

TEST_F(VerifyTest, TheSignedRepositoryGivesItsNewestPackage) {
  auto pkg = verify(folder("good", repo_.inRelease, repo_.packages));
  ASSERT_TRUE(pkg) << pkg.error().text();
  EXPECT_EQ(pkg->Version, "0.12.0");
  EXPECT_EQ(pkg->Filename, "pool/main/t/tovrel-provider/tovrel-provider_0.12.0_amd64.deb");
  const std::string deb = base::readFileBounded(repo_.packagePath("0.12.0"), 1 << 20).value();
  // The size from the index is held against the package file on disk, not against a constant.
  EXPECT_EQ(pkg->Size, static_cast<int64_t>(deb.size()));
}

// Each case spoils one thing and expects the error text of the check that should catch it, so a
// refusal for the wrong reason fails too.
TEST_F(VerifyTest, AttacksAreRefused) {
  const std::string signature(kSignatureText);
  const auto now = std::chrono::system_clock::now();
  const std::string& packages = repo_.packages;
  const std::string release = testing::releaseText({}, packages);

  std::string edited = repo_.inRelease;
  // One letter changes and the length stays at 13, so only the signature can show the edit.
  edited.replace(edited.find("Label: Tovrel"), 13, "Label: Tovrem");
  std::string oneByte = packages;
  // Flipping the lowest bit keeps the size of the list, which leaves the digest to reveal the
  // change.
  oneByte[oneByte.size() / 2] ^= 1;
  std::string moved = packages;
  // The loop ends because the replacement doesn't contain the text searched for.
  for (size_t at; (at = moved.find("pool/main/t/")) != std::string::npos;)
    moved.replace(at, 12, "pool/main/x/");
  std::string foreignOnly = packages;
  for (size_t at; (at = foreignOnly.find("Architecture: amd64")) != std::string::npos;)
    foreignOnly.replace(at, 19, "Architecture: i386");
  // This variable shares its name with the namespace. testing::releaseDate below still compiles,
  // because variables are ignored when a name before :: is looked up.
  ReleaseFields testing;
  testing.suite = "testing";
  ReleaseFields twoArchs;
  twoArchs.architectures = "amd64 i386";
  ReleaseFields expired;
  // The date itself lies in the past, as it should; only the end of validity, one second ago, is
  // wrong.
  expired.date = testing::releaseDate(now - 48h);
  expired.validUntil = testing::releaseDate(now - 1s);
  ReleaseFields ahead;
  // Validity ends after the date here, so what is wrong is a date that lies in the future.
  ahead.date = testing::releaseDate(now + 48h);
  ahead.validUntil = testing::releaseDate(now + 72h);
  // A signed text larger than the cap: gpgv's output is refused whole.
  std::string padding = "X-Padding:\n";
  while (padding.size() <= kMaxIndexBytes) padding += " " + std::string(99, 'x') + "\n";
  // The padding alone exceeds the cap and the signature is genuine, so the refusal comes from the
  // size of the output.
  const std::string huge = key_->clearsign(release + padding).value();

  struct Case {
    const char* name;
    std::string inRelease;
    std::string packages;
    std::string error;
    std::string keyring = "";
  };
  // Rows expecting the signature text must stop before Packages is read. The others carry a good
  // signature, so they get as far as the package list or VerifyIndex. The relative keyring is
  // refused before gpgv is even started.
  const std::vector<Case> cases = {
      {"signed by another key", signedBy(*other_, {}, packages), packages, signature},
      {"signed text edited", edited, packages, signature},
      {"unsigned release", release, packages, signature},
      {"armoured keyring", repo_.inRelease, packages, signature, key_->armouredKeyring()},
      {"relative keyring", repo_.inRelease, packages, signature, "keyring.gpg"},
      {"missing keyring", repo_.inRelease, packages, signature, dir_ + "/none.gpg"},
      {"gpgv output over the cap", huge, packages, signature},
      {"packages changed by one byte", repo_.inRelease, oneByte, std::string(kIndexDamagedText)},
      {"packages over 1 MiB", repo_.inRelease, packages + std::string(kMaxIndexBytes, '\n'),
       std::string(kPackageListText)},
      {"suite testing", signedBy(*key_, testing, packages), packages, std::string(kForeignRepositoryText)},
      {"two architectures", signedBy(*key_, twoArchs, packages), packages,
       std::string(kForeignRepositoryText)},
      {"expired", signedBy(*key_, expired, packages), packages, std::string(kExpiredText)},
      {"dated two days ahead", signedBy(*key_, ahead, packages), packages, std::string(kExpiredText)},
      {"no package for amd64", signedBy(*key_, {}, foreignOnly), foreignOnly, std::string(kNoPackageText)},
      {"another pool path", signedBy(*key_, {}, moved), moved, std::string(kInvalidDetailsText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hex turns a case name into a plain folder name, "expired" into 65787069726564, and different
    // names give different folders.
    auto r = verify(folder(base::hexEncode(c.name), c.inRelease, c.packages), c.keyring);
    ASSERT_FALSE(r) << r->Version;
    EXPECT_EQ(r.error().text(), c.error);
  }

  // Two signed messages in one file: gpgv refuses the file.
  const std::string twice = signedBy(*key_, {}, packages) + signedBy(*key_, testing, packages);
  auto joined = verify(folder("twice", twice, packages));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(), signature);

  // No Packages at all.
  const std::string noList = dir_ + "/nolist";
  // folder() would write both files, so this one is put together by hand. The signature passes
  // first, and then reading Packages fails.
  ASSERT_TRUE(base::makeDirs(noList));
  ASSERT_TRUE(base::writeFileInPlace(noList + "/InRelease", repo_.inRelease));
  auto missing = verify(noList);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kPackageListText);
}

// gpgv puts out only the text inside the signed block. The foreign suite before it and version
// 9.9.9 after it therefore don't reach VerifyIndex.
TEST_F(VerifyTest, UnsignedLinesAroundTheSignedBlockChangeNothing) {
  const std::string wrapped =
      "Origin: Evil\nSuite: testing\n\n" + repo_.inRelease + "Package: tovrel-provider\nVersion: 9.9.9\n";
  auto r = verify(folder("wrapped", wrapped, repo_.packages));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "0.12.0");
}

TEST_F(VerifyTest, OnlyTheGivenKeyringCounts) {
  // The other key sits in the default keyring of gpgv's home; only the given keyring is used.
  const std::string home = dir_ + "/gnupg";
  ASSERT_TRUE(base::makeDirs(home));
  ASSERT_TRUE(base::writeFileInPlace(home + "/trustedkeys.gpg",
                                     base::readFileBounded(other_->keyring(), 1 << 20).value()));
  const char* saved = std::getenv("GNUPGHOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("GNUPGHOME", home.c_str(), 1);
  auto r = verify(folder("home", signedBy(*other_, {}, repo_.packages), repo_.packages));
  // The variable is restored before the assertions, since a failing ASSERT leaves the test at once
  // and later tests would inherit the changed home. One that was unset is unset again, not left
  // empty.
  if (before) {
    ::setenv("GNUPGHOME", before->c_str(), 1);
  } else {
    ::unsetenv("GNUPGHOME");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kSignatureText);
}

// Verify accepts an older index that is properly signed and still valid. Newer is what keeps it
// from being offered: 0.10.0 is not above 0.11.14.
TEST_F(VerifyTest, AReplayedOlderIndexOffersNothingNewer) {
  const std::string old = dir_ + "/old";
  auto older = testing::writeTestRepository(old, *key_, {{.version = "0.10.0"}});
  ASSERT_TRUE(older);
  auto r = verify(folder("replay", older->inRelease, older->packages));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "0.10.0");
  EXPECT_FALSE(Newer(r->Version, "0.11.14"));
}

// PATH names a folder that was not created, so gpgv can't be started, and the caller gets the same
// text as for a bad signature.
TEST_F(VerifyTest, GpgvMissingFromThePath) {
  const std::string f = folder("nogpgv", repo_.inRelease, repo_.packages);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir_ + "/empty").c_str(), 1);
  auto r = verify(f);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kSignatureText);
}

// Puts a shell script named gpgv first in PATH. The old PATH stays behind it, so the script still
// finds cat and sleep.
TEST_F(VerifyTest, AGpgvThatFailsOrHangsGivesTheSignatureText) {
  const std::string f = folder("fake", repo_.inRelease, repo_.packages);
  const std::string bin = dir_ + "/bin";
  ASSERT_TRUE(base::makeDirs(bin));
  const std::string path = std::getenv("PATH");
  struct Case {
    const char* name;
    std::string script;
  };
  // exec lets sleep take over the shell's process, so ending that one process leaves no child
  // behind.
  const Case cases[] = {
      // The text it prints is the real signed text; only the status says no.
      {"exits non-zero", "cat '" + f + "/Packages' >/dev/null; printf 'Origin: Tovrel\\n'; exit 1"},
      {"hangs past the deadline", "exec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write the same path, and mode 0755 makes the script executable.
    ASSERT_TRUE(base::writeFileInPlace(bin + "/gpgv", "#!/bin/sh\n" + c.script + "\n", 0755));
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    auto [ctx, cancel] =
        base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    // Called directly because the verify helper uses a background context, which has no deadline.
    auto r = Verify(ctx, f, key_->keyring(), std::chrono::system_clock::now());
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kSignatureText);
    // Five seconds lies between the caller's 300 ms and both gpgv's own 10-second limit and the
    // 30-second sleep, so only the caller's deadline can meet it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(VerifyTest, GpgvNeverSeesTheControlToken) {
  const std::string f = folder("env", repo_.inRelease, repo_.packages);
  const std::string bin = dir_ + "/envbin";
  ASSERT_TRUE(base::makeDirs(bin));
  ASSERT_TRUE(
      base::writeFileInPlace(bin + "/gpgv", "#!/bin/sh\nenv > '" + dir_ + "/gpgv-env'\nexit 1\n", 0755));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  ::setenv("TOVREL_PROVIDER_CONTROL_TOKEN", "control-token-of-the-desktop-app", 1);
  auto r = verify(f);
  ::unsetenv("TOVREL_PROVIDER_CONTROL_TOKEN");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  const std::string env = base::readFileBounded(dir_ + "/gpgv-env", 1 << 20).value_or("");
  // Finding PATH shows that the script ran and wrote its file. Without this, the empty fallback
  // text would satisfy the token check below.
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("TOVREL_PROVIDER_CONTROL_TOKEN"), std::string::npos) << env;
}

}  // namespace
}  // namespace tovrel::desktopupdate
