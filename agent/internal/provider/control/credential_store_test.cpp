/*
 * Runs the credential store against a temporary tree in which a shell script plays secret-tool, so
 * the desktop's own secret service is not involved. Each test picks the script it needs (none, a
 * working one or a failing one), stores a key and then checks both the returned result and the
 * traces left behind: the fallback file and its mode, the script's vault, and the log of command
 * lines. That log also shows when secret-tool was not asked at all. The last tests cover refused
 * input and credentialValue.
 */
#include "agent/internal/provider/control/credential_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

constexpr const char* kUnavailable = "OS credential store is unavailable";

// Returns the permission bits together with set-id and sticky bits, so a comparison with 0600 or
// 0700 is exact.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool looksLikeReference(const std::string& ref) {
  // 51 is the 19 characters of the prefix plus 32 hex digits.
  if (ref.size() != 51 || !ref.starts_with("backend_credential_")) return false;
  return ref.substr(19).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A state folder, a program folder and, on request, a fake secret-tool in it that keeps its
// entries as files in vault/ and logs each command line (one per line) in calls.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("bin");
    tree_.mkdir("vault");
  }

  // The loop leaves the last argument in account, which works because store, lookup and clear all
  // put the reference last. An entry that does not exist makes lookup exit with 1.
  void installSecretTool() {
    tree_.script("bin/secret-tool", "echo \"$*\" >> '" + tree_.path("calls") +
                                        "'\n"
                                        "for a; do account=$a; done\n"
                                        "entry='" +
                                        tree_.path("vault") +
                                        "'/$account\n"
                                        "case $1 in\n"
                                        "store) cat > \"$entry\" ;;\n"
                                        "lookup) [ -f \"$entry\" ] || exit 1; cat \"$entry\" ;;\n"
                                        "clear) rm -f \"$entry\" ;;\n"
                                        "esac");
  }
  // The command line is logged before body runs, so calls() counts failed runs too. A body that
  // ends with status 0 would make Put report success without keeping anything.
  void installFailingSecretTool(const std::string& body = "exit 1") {
    tree_.script("bin/secret-tool", "echo \"$*\" >> '" + tree_.path("calls") + "'\n" + body);
  }

  // The default limit is generous, so that a slow machine does not push a working script into the
  // file fallback. The search path holds only the tree's bin folder, which keeps an installed
  // secret-tool out of reach.
  LinuxBackendCredentialStore store(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    LinuxBackendCredentialStore::Options o;
    o.directory = tree_.path("state/credentials");
    o.searchPath = tree_.path("bin");
    o.secretToolLimit = limit;
    return LinuxBackendCredentialStore(o);
  }
  std::string fileOf(const std::string& ref) { return tree_.path("state/credentials/" + ref + ".secret"); }
  std::string calls() { return tree_.read("calls"); }

  FixtureTree tree_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(CredentialStoreTest, WithoutSecretToolKeepsAPrivateFile) {
  auto s = store();
  auto ref = s.Put(ctx_, "  sk-local-key \n");
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_TRUE(looksLikeReference(*ref)) << *ref;
  // The file keeps the value byte for byte; white space is trimmed only on reading, as the Get
  // below shows.
  EXPECT_EQ(tree_.read("state/credentials/" + *ref + ".secret"), "  sk-local-key \n");
  EXPECT_EQ(modeOf(fileOf(*ref)), 0600u);
  EXPECT_EQ(modeOf(tree_.path("state/credentials")), 0700u);

  EXPECT_EQ(s.Get(ctx_, *ref).value(), "sk-local-key");
  EXPECT_EQ(credentialValue(&s, ctx_, *ref).value(), "sk-local-key");

  auto second = s.Put(ctx_, "other");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *ref);

  ASSERT_TRUE(s.Delete(ctx_, *ref).has_value());
  EXPECT_FALSE(std::filesystem::exists(fileOf(*ref)));
  EXPECT_EQ(s.Get(ctx_, *ref).error().text(), kUnavailable);
  // Deleting one reference leaves the other key readable.
  EXPECT_EQ(s.Get(ctx_, *second).value(), "other");
}

TEST_F(CredentialStoreTest, ExistingFolderIsMadePrivate) {
  // The folder exists with mode 0755 before the first Put, so creating it cannot be what sets
  // 0700.
  tree_.mkdir("state/credentials");
  ::chmod(tree_.path("state/credentials").c_str(), 0755);
  auto ref = store().Put(ctx_, "key");
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_EQ(modeOf(tree_.path("state/credentials")), 0700u);
}

TEST_F(CredentialStoreTest, WorkingSecretToolGetsTheValueOnlyOnItsInput) {
  installSecretTool();
  auto s = store();
  const std::string secret = "sk-very-secret-value";
  auto ref = s.Put(ctx_, secret + "\n");
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_FALSE(std::filesystem::exists(fileOf(*ref)));
  // Not even the folder is created when secret-tool takes the value.
  EXPECT_FALSE(std::filesystem::exists(tree_.path("state/credentials")));
  EXPECT_EQ(tree_.read("vault/" + *ref), secret + "\n");

  EXPECT_EQ(s.Get(ctx_, *ref).value(), secret);
  ASSERT_TRUE(s.Delete(ctx_, *ref).has_value());
  EXPECT_FALSE(std::filesystem::exists(tree_.path("vault/" + *ref)));
  EXPECT_EQ(s.Get(ctx_, *ref).error().text(), kUnavailable);

  // The whole log is compared, which fixes the argument order and shows one run for each
  // operation. The final lookup belongs to the Get after the deletion, when neither place has the
  // key.
  EXPECT_EQ(calls(), "store --label Tovrel backend credential service tovrel-agent account " + *ref + "\n" +
                         "lookup service tovrel-agent account " + *ref + "\n" +
                         "clear service tovrel-agent account " + *ref + "\n" +
                         "lookup service tovrel-agent account " + *ref + "\n");
  EXPECT_EQ(calls().find(secret), std::string::npos);
}

TEST_F(CredentialStoreTest, FailingOrSlowSecretToolFallsBackToTheFile) {
  struct Case {
    const char* name;
    // exec replaces the shell with sleep, so the process stopped at the time limit is the sleeping
    // one and no child is left behind.
    std::string body;
  } cases[] = {{"exit status 1", "exit 1"}, {"killed at its time limit", "exec sleep 60"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installFailingSecretTool(c.body);
    // 300 ms keeps the sleeping case short, as its script would otherwise run for 60 seconds.
    auto s = store(std::chrono::milliseconds(300));
    auto ref = s.Put(ctx_, "key");
    ASSERT_TRUE(ref.has_value()) << ref.error().text();
    EXPECT_EQ(tree_.read("state/credentials/" + *ref + ".secret"), "key");
    // Taken after Put, whose failed store is already in the log; an unchanged log then proves that
    // Get ran nothing.
    std::string before = calls();
    EXPECT_EQ(s.Get(ctx_, *ref).value(), "key");
    EXPECT_EQ(calls(), before) << "an existing file is read without asking secret-tool";
  }
}

TEST_F(CredentialStoreTest, SecretToolNeverSeesTheControlToken) {
  ::setenv("TOVREL_PROVIDER_CONTROL_TOKEN", "control-token-of-the-desktop-app", 1);
  ::setenv("TOVREL_TEST_MARKER", "passed-on", 1);
  // The script writes down the environment it received and fails, so Put still succeeds through
  // the file.
  installFailingSecretTool("env > '" + tree_.path("env") + "'; exit 1");
  auto ref = store().Put(ctx_, "key");
  ::unsetenv("TOVREL_PROVIDER_CONTROL_TOKEN");
  ::unsetenv("TOVREL_TEST_MARKER");
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  const std::string env = tree_.read("env");
  // The marker shows that the environment was passed on and recorded; without it, the missing
  // token below could just mean an empty dump.
  EXPECT_NE(env.find("TOVREL_TEST_MARKER=passed-on"), std::string::npos) << env;
  EXPECT_EQ(env.find("TOVREL_PROVIDER_CONTROL_TOKEN"), std::string::npos) << env;
}

TEST_F(CredentialStoreTest, FailingSecretToolAfterTheContextEndedStoresNothing) {
  installFailingSecretTool();
  auto [ended, cancel] = base::Context::withCancel(ctx_);
  // Cancelled before Put starts, so the failed store must end in the cancellation error and not in
  // the file fallback.
  cancel();
  auto ref = store().Put(ended, "key");
  ASSERT_FALSE(ref.has_value());
  EXPECT_TRUE(ref.error().isCanceled()) << ref.error().text();
  EXPECT_FALSE(std::filesystem::exists(tree_.path("state/credentials")));
}

TEST_F(CredentialStoreTest, FileOpenToOthersIsNeverRead) {
  auto s = store();
  auto ref = s.Put(ctx_, "key");
  ASSERT_TRUE(ref.has_value());
  // Installed only after Put, so the key went to the file. The vault then gets a different value
  // under the same reference, which would show up if Get fell through to secret-tool.
  installSecretTool();
  tree_.write("vault/" + *ref, "from-secret-service");
  ::chmod(fileOf(*ref).c_str(), 0640);

  EXPECT_EQ(s.Get(ctx_, *ref).error().text(), kUnavailable);
  EXPECT_EQ(credentialValue(&s, ctx_, *ref).error().text(),
            std::string("load backend credential: ") + kUnavailable);
  EXPECT_TRUE(std::filesystem::exists(fileOf(*ref)));
  // The refused file ends the lookup: secret-tool is not run, although it could have answered.
  EXPECT_EQ(calls(), "");
}

// A key file swapped for a link or a FIFO is never read: not the link's target, and no wait for a
// writer that never comes.
TEST_F(CredentialStoreTest, OnlyARegularFileInItsPlaceIsRead) {
  // The target is a regular file with mode 0600, so it would pass the permission check if the link
  // were followed; only the refusal to follow links keeps it unread.
  const std::string target = tree_.write("elsewhere/key", "sk-target-of-the-link", 0600);
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link to a private file",
       [&](const std::string& file) { std::filesystem::create_symlink(target, file); }},
      {"a FIFO", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  auto s = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = s.Put(ctx_, "key");
    ASSERT_TRUE(ref.has_value()) << ref.error().text();
    const std::string file = fileOf(*ref);
    // The stored file makes way for the planted one, which takes exactly the path Get will open.
    ASSERT_TRUE(std::filesystem::remove(file));
    c.plant(file);
    // A read that waits on the FIFO is let go after two seconds, so that it fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread release([&] {
      // 100 rounds of 20 ms make the two seconds; done ends the wait early once Get has returned.
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (done) return;
      // Opening a FIFO for writing without blocking fails when nobody reads it, so this thread
      // cannot hang itself. Closing the writer at once gives a waiting reader its end of file.
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    });
    auto got = s.Get(ctx_, *ref);
    done = true;
    release.join();
    // Success and failure are folded into one string, so a wrongly read value appears in the
    // failure message.
    EXPECT_EQ(got ? "read: " + *got : got.error().text(), kUnavailable);
  }
}

TEST_F(CredentialStoreTest, DeleteClearsTheSecretServiceAlsoWithoutAFile) {
  installSecretTool();
  const std::string ref = "backend_credential_0123456789abcdef0123456789abcdef";
  // The entry is planted straight in the vault, so there is no fallback file and Delete has to get
  // past the missing one.
  tree_.write("vault/" + ref, "key");
  ASSERT_TRUE(store().Delete(ctx_, ref).has_value());
  EXPECT_EQ(calls(), "clear service tovrel-agent account " + ref + "\n");
  EXPECT_FALSE(std::filesystem::exists(tree_.path("vault/" + ref)));

  installFailingSecretTool();
  EXPECT_TRUE(store().Delete(ctx_, ref).has_value()) << "a failing clear is not reported";
}

TEST_F(CredentialStoreTest, RefusesBadInput) {
  installSecretTool();
  auto s = store();
  EXPECT_EQ(s.Put(ctx_, "").error().text(), "backend credential is empty");
  // The cases cover an empty reference, a prefix without its final underscore, path separators, a
  // leading space and a foreign prefix.
  for (const char* ref : {"", "backend_credential", "backend_credential_/x", "backend_credential_a/../../b",
                          " backend_credential_abc", "other_credential_abc"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(s.Get(ctx_, ref).error().text(), "backend credential reference is invalid");
    EXPECT_EQ(s.Delete(ctx_, ref).error().text(), "backend credential reference is invalid");
  }
  // Bad input is refused before secret-tool is started, even though a working one is installed.
  EXPECT_EQ(calls(), "");
}

TEST_F(CredentialStoreTest, CredentialValueOfBlankAndMissingReferences) {
  auto s = store();
  for (const char* blank : {"", "   "}) {
    // A null store is fine here because a blank reference never reaches it.
    EXPECT_EQ(credentialValue(nullptr, ctx_, blank).value(), "");
    EXPECT_EQ(credentialValue(&s, ctx_, blank).value(), "");
  }
  const std::string ref = "backend_credential_0123456789abcdef0123456789abcdef";
  // The null store's error comes without the "load backend credential" prefix, which is added only
  // to errors returned by Get.
  EXPECT_EQ(credentialValue(nullptr, ctx_, ref).error().text(), kUnavailable);
  EXPECT_EQ(credentialValue(&s, ctx_, ref).error().text(),
            std::string("load backend credential: ") + kUnavailable);
}

}  // namespace
}  // namespace tovrel::provider
