// The installer's steps in process, with its tool paths and private folder replaced: the version
// rules against the installed package and the apt-get call, which a test cannot make for real on
// this machine. Runs as root only (the installer's first check); the real program is tested in
// installer_binary_test.cpp.
#include "agent/cmd/tovrel-install-update/install.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/testing/signed_repository.h"

namespace tovrel::installer {
namespace {

// The limit is on the value, not on the length: 4294967295 is the largest 32-bit number and
// passes, 4294967296 is one past it and fails, while fifteen digits with leading zeros still give
// 1000.
TEST(ParseCallerUidTest, WholeTextUnsigned32BitDecimal) {
  EXPECT_EQ(parseCallerUid("0"), 0u);
  EXPECT_EQ(parseCallerUid("1000"), 1000u);
  EXPECT_EQ(parseCallerUid("4294967295"), 4294967295u);
  EXPECT_EQ(parseCallerUid("000000000001000"), 1000u);
  for (const char* bad : {"", "-1", "+1", " 1000", "1000 ", "4294967296", "99999999999", "10a", "0x10"})
    EXPECT_FALSE(parseCallerUid(bad)) << bad;
}

// Each test gets a fresh folder with a signed repository, its 0.12.0 update staged, and shell
// scripts in place of dpkg-query and apt-get. run() sets what those scripts answer and then calls
// install() in this process.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One key serves the whole suite. Without root it stays null, which is harmless because SetUp
    // skips before using it and deleting null does nothing.
    if (::geteuid() == 0) key_ = new testing::SigningKey(testing::SigningKey::create().value());
  }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root only";
    char tmpl[] = "/tmp/tovrel-install-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto repo = testing::writeTestRepository(dir_ + "/repo", *key_, {{.version = "0.12.0"}});
    ASSERT_TRUE(repo) << repo.error().text();
    ASSERT_TRUE(testing::stageTestUpdate(*repo, "0.12.0", dir_ + "/staged"));
    ASSERT_TRUE(base::makeDirs(dir_ + "/tmp"));
    paths_.keyring = key_->keyring();
    paths_.tempDir = dir_ + "/tmp";
    // Records its arguments, then prints INSTALLED exactly as given, with no newline added, so a
    // case controls every byte the installer reads.
    paths_.dpkgQuery = tool("dpkg-query", "echo \"$@\" > " + dir_ +
                                              "/query.args\nprintf '%s' \"$INSTALLED\"\nexit $QUERY_STATUS");
    // The loop leaves the final argument in last. If that file differs from the staged package the
    // script exits with 7, so a successful install also shows that apt-get was handed an identical
    // copy while it still existed.
    paths_.aptGet = tool("apt-get", "echo \"$@\" > " + dir_ +
                                        "/apt.args\nfor a; do last=$a; done\n"
                                        "cmp -s \"$last\" " +
                                        dir_ +
                                        "/staged/package.deb || exit 7\n"
                                        "echo apt says hello\nexit $APT_STATUS");
  }
  void TearDown() override {
    // Also runs after a skip, when dir_ is still empty and there is nothing to remove.
    if (!dir_.empty()) (void)base::removeAll(dir_);
  }

  // A stand-in for a tool; its variables are read from a file, since the installer resets the
  // environment.
  std::string tool(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::writeFileInPlace(path, "#!/bin/sh\n. " + dir_ + "/tool.env\n" + body + "\n", 0755));
    return path;
  }
  // Writes tool.env before install(), since both scripts source it when they start. PKEXEC_UID is
  // 0 because root staged the files, and it is set on every call because install() clears it. The
  // installed text sits in single quotes, so it must not contain one.
  base::Status run(const std::string& installed, int queryStatus, int aptStatus) {
    EXPECT_TRUE(base::writeFileInPlace(
        dir_ + "/tool.env", "INSTALLED='" + installed + "'\nQUERY_STATUS=" + std::to_string(queryStatus) +
                                "\nAPT_STATUS=" + std::to_string(aptStatus) + "\n"));
    ::setenv("PKEXEC_UID", "0", 1);
    return install(dir_ + "/staged", paths_);
  }

  static testing::SigningKey* key_;
  std::string dir_;
  InstallerPaths paths_;
};

testing::SigningKey* InstallTest::key_ = nullptr;

TEST_F(InstallTest, InstallsANewerVersionWithAptGet) {
  // The space and newline around the version must not stop it from being read as 0.11.14, which is
  // older than 0.12.0.
  ASSERT_TRUE(run(" 0.11.14\n", 0, 0));
  // The script's echo joins the arguments with spaces. ${Version} arrives literally, as dpkg-query
  // needs it, with no shell expanding it on the way.
  EXPECT_EQ(base::readFileBounded(dir_ + "/query.args", 4096).value(),
            "--show --showformat=${Version} tovrel-provider\n");
  const std::string args = base::readFileBounded(dir_ + "/apt.args", 4096).value();
  EXPECT_TRUE(base::hasPrefix(args,
                              "install --yes --only-upgrade --no-remove --no-install-recommends -o "
                              "Dpkg::Options::=--force-confold -o Acquire::http::Timeout=30 -o "
                              "Acquire::https::Timeout=30 " +
                                  dir_ + "/tmp/tovrel-update-"))
      << args;
  EXPECT_TRUE(base::hasSuffix(args, "/package.deb\n")) << args;
  // The private copy is gone; the environment is the fixed one.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
  EXPECT_STREQ(std::getenv("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_STREQ(std::getenv("HOME"), "/root");
  EXPECT_STREQ(std::getenv("DEBIAN_FRONTEND"), "noninteractive");
  EXPECT_STREQ(std::getenv("LC_ALL"), "C");
  EXPECT_EQ(std::getenv("PKEXEC_UID"), nullptr);
}

TEST_F(InstallTest, RefusesWhatIsNotNewerAndReportsAFailedInstall) {
  const std::string notNewer = "This update is not newer than the installed app. Check for updates again.";
  struct Case {
    const char* installed;
    int queryStatus;
    int aptStatus;
    std::string error;
  };
  // Equal and higher versions are refused, and so is 0.11.14-1, although its numbers are below
  // 0.12.0. A query status of 1 refuses even when the output reads 0.11.14. Only the last case
  // gets as far as a failing apt-get.
  const Case cases[] = {
      {"0.12.0", 0, 0, notNewer},
      {"0.13.1", 0, 0, notNewer},
      {"0.11.14-1", 0, 0, notNewer},
      {"", 1, 0, notNewer},
      {"0.11.14", 1, 0, notNewer},
      {"0.11.14", 0, 100,
       "Linux could not finish installing the update. Close other package managers and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    auto r = run(c.installed, c.queryStatus, c.aptStatus);
    // Stops at a case that was accepted, since error() may only be read from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The private copy must go on refusal and on apt-get failure alike. All cases reuse one staged
    // folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
  }
}

}  // namespace
}  // namespace tovrel::installer
