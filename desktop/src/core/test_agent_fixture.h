// Test fixture: an AppState whose agent is the fake agent in a private state folder, with the
// requests it received and a settable raw reply.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "agent/internal/provider/controlproto/control_protocol.h"
#include "desktop/src/core/control_client.h"
#include "desktop/src/core/test_support.h"

namespace tovrel::desktop::testing {

class FakeAgentTest : public ::testing::Test {
 protected:
  FakeAgentTest()
      : stateEnv_("TOVREL_PROVIDER_STATE_DIR", dir_.file("state")),
        socketEnv_("TOVREL_PROVIDER_SOCKET", dir_.file("agent.sock")),
        binaryEnv_("TOVREL_AGENT_BINARY", tool("desktop-fake-agent")),
        logEnv_("FAKE_AGENT_LOG", dir_.file("requests")),
        replyEnv_("FAKE_AGENT_REPLY_FILE", std::nullopt),
        modeEnv_("FAKE_AGENT_MODE", std::nullopt) {}

  // Makes the agent answer every later request with these raw bytes (a frame or not).
  void replyWith(const std::string& bytes) {
    std::ofstream(dir_.file("reply"), std::ios::binary) << bytes;
    ::setenv("FAKE_AGENT_REPLY_FILE", dir_.file("reply").c_str(), 1);
  }
  static std::string frame(const std::string& body) { return provider::encodeControlFrame(body).value(); }
  std::vector<std::string> requests() const { return readLines(dir_.file("requests")); }
  std::string stateFile(const std::string& name) const { return dir_.file("state/" + name); }

  TempDir dir_;
  ScopedEnv stateEnv_, socketEnv_, binaryEnv_, logEnv_, replyEnv_, modeEnv_;
  AppState state_;
};

}  // namespace tovrel::desktop::testing
