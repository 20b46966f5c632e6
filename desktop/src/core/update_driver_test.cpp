/*
 * Tests the checks directly and the whole install through a fake agent and a fake pkexec, whose
 * behaviour FAKE_PKEXEC_MODE selects. The fixture queues the agent's reply, runs
 * app_update_install and turns the result into one string, so a case is compared by its exact
 * message. Recorded hook calls and agent requests show how far a run got, and the flags in
 * AppState show what it left behind.
 */
#include "desktop/src/core/update_driver.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/src/core/test_agent_fixture.h"

namespace tovrel::desktop {
namespace {

using base::json::OJson;

TEST(UpdateDriverChecksTest, InstallerFile) {
  testing::TempDir dir;
  auto make = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir.file(name)) << "#!/bin/sh\n";
    ::chmod(dir.file(name).c_str(), mode);
    return dir.file(name);
  };
  const std::string unsafe =
      "The update helper has unsafe permissions. Install the current Tovrel package again.";
  EXPECT_EQ(check_installer(dir.file("missing")),
            "The update helper is missing. Install the current Tovrel package once.");
  // A folder fails on its type bits alone, whoever owns it.
  EXPECT_EQ(check_installer(dir.path()), unsafe);
  if (::geteuid() != 0) GTEST_SKIP() << "the remaining cases need files owned by root";
  EXPECT_EQ(check_installer(make("ok", 0755)), std::nullopt);
  // stat follows the link, so the target's owner and mode decide, not those of the link itself.
  ASSERT_EQ(::symlink(dir.file("ok").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(check_installer(dir.file("link")), std::nullopt);
  // Each mode adds one write bit to 0755: 0775 has 020 for the group and 0757 has 002 for others,
  // so both bits of the mask are tested alone.
  EXPECT_EQ(check_installer(make("group", 0775)), unsafe);
  EXPECT_EQ(check_installer(make("other", 0757)), unsafe);
  // The mode is one that passed above, which leaves the owner as the only reason for refusal.
  const std::string foreign = make("foreign", 0755);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_installer(foreign), unsafe);
}

TEST(UpdateDriverChecksTest, UpdateDirectory) {
  struct Case {
    const char* dir;
    bool ok;
  };
  // "prepared-" passes because nothing is asked of what follows the prefix. "prepare-12" has ten
  // characters, so it fails on the prefix and not on the length. The last row differs from the
  // first only in its missing root.
  const Case cases[] = {
      {"/s/updates/prepared-1", true},
      {"/s//updates/prepared-1/", true},
      {"/s/updates/prepared-", true},
      {"/s/updates/prepare-12", false},
      {"/s/updates/x/prepared-1", false},
      {"/tmp/updates/prepared-1", false},
      {"/s/updates", false},
      {"/s/updates/prepared-\xff", false},
      {"s/updates/prepared-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // The state folder has a trailing slash here, which must not change its components.
    EXPECT_EQ(valid_update_directory(c.dir, "/s/"), c.ok);
  }
}

// Hooks only note their names in events_. Unlike the app's own restart, this one returns, so a
// successful run can be observed to its end.
class UpdateDriverTest : public testing::FakeAgentTest {
 protected:
  UpdateDriverTest() {
    std::ofstream(dir_.file("install-update")) << "#!/bin/sh\n";
    ::chmod(dir_.file("install-update").c_str(), 0755);
    // check_installer wants root as the owner, so this file passes only when the tests run as
    // root.
    config_.installer = dir_.file("install-update");
    config_.pkexec = testing::tool("desktop-fake-pkexec");
    config_.emit_installing = [this] { events_.push_back("installing"); };
    config_.restart = [this] { events_.push_back("restart"); };
    config_.exit_app = [this] { events_.push_back("exit"); };
    ::setenv("FAKE_PKEXEC_ARGS", dir_.file("pkexec-args").c_str(), 1);
  }
  ~UpdateDriverTest() override {
    ::unsetenv("FAKE_PKEXEC_ARGS");
    ::unsetenv("FAKE_PKEXEC_MODE");
  }
  // The agent offers a prepared update in this folder (created).
  std::string offer(const std::string& directory) {
    std::filesystem::create_directories(directory);
    // A file inside makes the later removal check cover a folder that isn't empty.
    std::ofstream(directory + "/package.deb") << "deb";
    replyWith(frame(OJson{{"result", {{"available", true}, {"directory", directory}}}}.dump()));
    return directory;
  }
  std::string run() {
    auto r = app_update_install(client_, config_);
    // The "ok " prefix keeps a success apart from a failure text; a finished run reads "ok null".
    return r ? "ok " + *r : r.error().text();
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& line : requests()) out.push_back(OJson::parse(line)["method"]);
    return out;
  }

  // Works on the inherited state_, which is built before this member and destroyed after it.
  ControlClient client_{state_};
  UpdateDriverConfig config_;
  std::vector<std::string> events_;
};

TEST_F(UpdateDriverTest, RefusedBeforeAnythingIsStopped) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // The folder's own name is acceptable, so it is refused only for lying outside the state
  // folder's updates.
  const std::string elsewhere = dir_.file("updates/prepared-1");
  std::filesystem::create_directories(elsewhere);
  const Case cases[] = {
      {"current", R"({"result":{"available":false}})",
       "The installed app is already current. Check for updates again."},
      {"available as text", R"({"result":{"available":"true","directory":"x"}})",
       "The installed app is already current. Check for updates again."},
      {"not an object", R"({"result":[true]})",
       "The installed app is already current. Check for updates again."},
      {"no directory", R"({"result":{"available":true}})", "The update was not downloaded."},
      {"elsewhere", OJson{{"result", {{"available", true}, {"directory", elsewhere}}}}.dump(),
       "The update directory is invalid."},
      {"agent refused", R"({"error":{"code":"app_update_failed","message":"no link"}})",
       "app_update_failed: no link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replyWith(frame(c.reply));
    EXPECT_EQ(run(), c.want);
  }
  // A refusal must leave sharing running, so no provider.stop may appear among the requests, and
  // the refused folder must survive.
  for (const auto& m : methods()) EXPECT_EQ(m, "app.update.prepare");
  EXPECT_TRUE(base::isDirectory(elsewhere));
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(state_.update_in_progress.load());
  // No reply is queued for this run: the installer is checked before the agent is asked.
  config_.installer = dir_.file("missing");
  EXPECT_EQ(run(), "The update helper is missing. Install the current Tovrel package once.");
}

TEST_F(UpdateDriverTest, InstallerOutcomes) {
  // These 700 characters take 1400 bytes, so a limit counted in bytes would return only half of
  // them.
  std::string tail;
  for (int i = 0; i < 700; ++i) tail += "\xC3\xA9";
  struct Case {
    const char* mode;
    std::string want;
  };
  // The flood's closing message has 27 characters, so 673 of the x's before it fill the tail up to
  // 700.
  const Case cases[] = {
      {"cancel", "Update cancelled. Nothing was changed. You can start sharing again."},
      {"fail", "The update could not be installed. Sharing is stopped; try again. " + tail},
      {"flood", "The update could not be installed. Sharing is stopped; try again. " +
                    std::string(700 - 27, 'x') + "installer failed at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("FAKE_PKEXEC_MODE", c.mode, 1);
    const std::string directory = offer(stateFile("updates/prepared-abc"));
    events_.clear();
    EXPECT_EQ(run(), c.want);
    EXPECT_FALSE(base::pathExists(directory));
    // "installing" alone proves that neither the restart nor the exit hook ran after a failed
    // install.
    EXPECT_EQ(events_, std::vector<std::string>{"installing"});
  }
  // Requests add up over the three cases, so each contributes one prepare followed by one stop.
  EXPECT_EQ(methods(), (std::vector<std::string>{"app.update.prepare", "provider.stop", "app.update.prepare",
                                                 "provider.stop", "app.update.prepare", "provider.stop"}));
  EXPECT_EQ(testing::readLines(dir_.file("pkexec-args")).at(0),
            config_.installer + " " + stateFile("updates/prepared-abc"));
  // closing is set only after an installer success, so these failures leave the app open for
  // another try.
  EXPECT_FALSE(state_.closing.load());
  // Nothing exists at this path, so the spawn itself fails; the prepared folder must be removed
  // even then.
  config_.pkexec = dir_.file("no-pkexec");
  offer(stateFile("updates/prepared-abc"));
  EXPECT_EQ(run(), "Linux could not open its authentication dialog. Try again from your desktop session.");
  EXPECT_FALSE(base::pathExists(stateFile("updates/prepared-abc")));
}

TEST_F(UpdateDriverTest, SuccessStopsTheAgentReleasesTheLockAndRestarts) {
  offer(stateFile("updates/prepared-abc"));
  EXPECT_EQ(run(), "ok null");
  EXPECT_EQ(events_, (std::vector<std::string>{"installing", "restart"}));
  EXPECT_TRUE(state_.closing.load());
  EXPECT_TRUE(state_.exit_allowed.load());
  EXPECT_FALSE(state_.update_in_progress.load());
  EXPECT_FALSE(**state_.agent_process.lock());
  // flock belongs to the open file, so this fresh descriptor would conflict with a lock still held
  // through another one, even in the same process. LOCK_NB turns that into a failure instead of a
  // hang.
  base::UniqueFd lock(::open(stateFile("desktop-owner.lock").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(UpdateDriverTest, FailuresAfterTheInstaller) {
  struct Case {
    const char* name;
    // The hook runs after provider.stop and before pkexec, so a lock poisoned here upsets only the
    // steps that follow the installer.
    std::function<void(AppState&)> during_install;  // runs where the page is told "installing"
    std::string want;
    bool exits;
  };
  const Case cases[] = {
      {"agent lock poisoned", [](AppState& s) { testing::poison(s.agent_process); },
       "Could not close the old app", true},
      {"owner lock poisoned", [](AppState& s) { testing::poison(s.owner_lock); },
       "Could not release the old app", true},
      {"the task breaks down", [](AppState&) { throw std::runtime_error("boom"); },
       "Update task failed: boom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave closing set or a lock poisoned, so each gets a state of its own.
    AppState state;
    ControlClient client(state);
    offer(stateFile("updates/prepared-abc"));
    std::vector<std::string> events;
    UpdateDriverConfig config = config_;
    config.emit_installing = [&] { c.during_install(state); };
    config.exit_app = [&] { events.push_back("exit"); };
    config.restart = [&] { events.push_back("restart"); };
    auto r = app_update_install(client, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(events, c.exits ? std::vector<std::string>{"exit"} : std::vector<std::string>{});
    // The thrown error leaves before the installer runs, so closing is still false and the app
    // need not exit. The poisoned cases fail after closing is set and must be let out.
    EXPECT_EQ(state.exit_allowed.load(), c.exits);
    EXPECT_EQ(state.closing.load(), c.exits);  // set for good once the installer succeeded
    EXPECT_FALSE(state.update_in_progress.load());
  }
}

TEST_F(UpdateDriverTest, OneInstallAtATime) {
  state_.update_in_progress = true;
  EXPECT_EQ(run(), "An update is already in progress.");
  // The refused call must not clear a flag it didn't set, or a third call could start beside the
  // first.
  EXPECT_TRUE(state_.update_in_progress.load());
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tovrel::desktop
