// The app's own start of the agent, with the agent's file replaced under it the way a package
// upgrade replaces it (a new file renamed over the old one): sharing started afterwards serves,
// because the agent's worker is the agent's own running build.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/testing/sharing_scene.h"
#include "desktop/src/core/agent_process.h"
#include "desktop/src/core/app_state.h"
#include "desktop/src/core/control_client.h"
#include "desktop/src/core/test_support.h"

namespace tovrel::desktop {
namespace {

using base::json::OJson;
using testing::ScopedEnv;

// Each long wait gets this limit to itself: the gateway session, the polling for the serving state
// and the response. A run that fails late can therefore take several times this long.
constexpr auto kPhase = std::chrono::seconds(120);

// The snapshot's agent or runtime phase.
std::string phase(const OJson& snapshot, const char* part) {
  return snapshot.contains(part) && snapshot[part].is_object() ? snapshot[part].value("phase", "") : "";
}

bool serving(const OJson& s) { return phase(s, "agent") == "running" && phase(s, "runtime") == "serving"; }

// The order is the point of the test: the first request starts the agent from a private copy, then
// that copy's path is given other content, and only then is sharing configured and started.
TEST(AgentUpgradeTest, SharingStartsAfterTheAgentTheAppStartedWasReplaced) {
  auto scene = tovrel::testing::SharingScene::create(testing::tool("llama-server"));
  ASSERT_TRUE(scene) << scene.error().text();
  const std::string binaries = (*scene)->dir() + "/binaries";
  const std::string installed = binaries + "/tovrel-agent";
  ASSERT_TRUE(std::filesystem::create_directory(binaries));
  std::filesystem::copy_file(testing::tool("tovrel-agent-fixture"), installed);

  // The app's environment is the agent's: the scene's variables, no agent override.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  env.push_back(std::make_unique<ScopedEnv>("TOVREL_AGENT_BINARY", std::nullopt));
  for (const auto& [key, value] : (*scene)->agentEnvironment()) {
    // The vector keeps these settings in force until the test ends, so they cover the start of the
    // agent below and whatever it starts later.
    if (key != "TOVREL_DESKTOP_OWNER") env.push_back(std::make_unique<ScopedEnv>(key, value));
  }
  AppState state;
  **state.resource_agent_path.lock() = installed;
  ControlClient client(state);
  // This first request makes ensure_agent start the process from the installed path, so it has to
  // come before the rename.
  auto paired = client.control_request("pair", OJson{{"code", tovrel::testing::kScenePairingCode}});
  ASSERT_TRUE(paired) << paired.error().text();

  const std::string next = binaries + "/tovrel-agent.dpkg-new";
  // The replacement exits with status 1, so starting it by path could not serve. Writing it beside
  // the installed file keeps the rename within one file system, where it swaps the name in one
  // step and leaves the running process on its old file.
  ASSERT_TRUE(base::writeFileInPlace(next, "#!/bin/sh\nexit 1\n", 0755));
  ASSERT_EQ(::rename(next.c_str(), installed.c_str()), 0);

  auto config = client.control_request("config.get", OJson::object());
  ASSERT_TRUE(config) << config.error().text();
  const uint64_t revision = (*config)["revision"].get<uint64_t>();
  // The update names the revision just read and carries settings for the next one: after reading
  // 4, it expects 4 and sends 5.
  OJson settings = (*scene)->managedSettings(revision + 1);
  auto saved =
      client.control_request("config.update", OJson{{"expected_revision", revision}, {"config", settings}});
  ASSERT_TRUE(saved) << saved.error().text();
  auto started = client.control_request("provider.start", OJson::object());
  ASSERT_TRUE(started) << started.error().text();

  auto session = (*scene)->gateway().nextSession(kPhase);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE((*session)->hello());
  ASSERT_TRUE((*session)->sendWelcome(1, "ofr_upgrade_offer"));
  ASSERT_TRUE((*session)->sendAdmission({(*session)->modelID()}));
  OJson snapshot;
  // A failed agent ends the polling early, so the assertion below prints the snapshot and the
  // agent's log without waiting out the deadline. That assertion judges the last snapshot however
  // the loop ended.
  for (const auto deadline = std::chrono::steady_clock::now() + kPhase;
       std::chrono::steady_clock::now() < deadline;) {
    auto got = client.control_request("state.get", OJson::object());
    ASSERT_TRUE(got) << got.error().text();
    snapshot = *got;
    if (serving(snapshot) || phase(snapshot, "agent") == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(serving(snapshot)) << snapshot.dump(2) << "\n"
                                 << testing::readFile((*scene)->stateDirectory() + "/agent.log");

  ASSERT_TRUE((*session)->sendRunRequest("run-1", R"({"messages":[{"role":"user","content":"Say hello"}]})"));
  auto answer = (*session)->waitResponse("run-1", kPhase);
  ASSERT_TRUE(answer) << answer.error().text();
  // The failure and the missing start are fatal checks because the lines after them dereference
  // the start.
  ASSERT_FALSE(answer->failure) << answer->failure->Code << ": " << answer->failure->Message;
  ASSERT_TRUE(answer->start);
  EXPECT_EQ(answer->start->StatusCode, 200);
  EXPECT_NE(answer->body.find("Hello from the local engine."), std::string::npos) << answer->body;
  EXPECT_TRUE(stop_owned_agent(state));
}

}  // namespace
}  // namespace tovrel::desktop
