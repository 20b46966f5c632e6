// For tests that run the whole agent: everything around it on 127.0.0.1 and in a private folder.
// A pairing service whose credential points at a fake gateway, a server of the llama-server
// stand-in's engine build with a manifest file naming it, a model folder with one small GGUF
// file, the agent's environment for all of these, and the settings of one shared service.
// One test owns a scene; the fakes it holds are thread-safe. The destructor stops the servers and
// removes the folder.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/testing/engine_build.h"
#include "agent/internal/testing/fake_gateway.h"
#include "agent/internal/testing/fake_pairing_server.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::testing {

// The pairing code the scene's pairing service accepts.
inline constexpr const char* kScenePairingCode = "ABCD-2345-EFGH";

class SharingScene {
 public:
  // standInPath: the built llama-server stand-in; its engine build is made once per process.
  static base::Result<std::unique_ptr<SharingScene>> create(const std::string& standInPath);
  ~SharingScene();
  SharingScene(const SharingScene&) = delete;
  SharingScene& operator=(const SharingScene&) = delete;

  const std::string& dir() const { return dir_; }
  std::string stateDirectory() const { return dir_ + "/state"; }
  std::string socketPath() const { return dir_ + "/run/agent.sock"; }
  std::string modelRoot() const { return dir_ + "/models"; }
  std::string modelPath() const { return modelRoot() + "/tiny-chat.gguf"; }
  // The model's key as the agent lists it.
  std::string modelKey() const;

  // The agent's variables: owner, state folder, socket, home, model root, pairing service, the
  // manifest file and the "cpu" build variant (one engine build to try on any computer).
  std::map<std::string, std::string> agentEnvironment() const;

  FakeGateway& gateway() { return *gateway_; }
  FakePairingServer& pairing() { return *pairing_; }
  // Requests for engine archives so far.
  size_t engineDownloads() const;

  // Settings (config.update's `config`) with one enabled service: the scene's model shared with
  // its owner only, or a connected endpoint at baseURL serving backendModel.
  base::json::OJson managedSettings(uint64_t revision) const;
  static base::json::OJson connectedSettings(uint64_t revision, const std::string& baseURL,
                                             const std::string& backendModel);

 private:
  SharingScene() = default;

  std::string dir_;
  std::unique_ptr<FakeGateway> gateway_;
  std::unique_ptr<FakePairingServer> pairing_;
  std::unique_ptr<HttpServer> engineServer_;
};

}  // namespace tovrel::testing
