// For tests only: what the controller and control server tests share: a one-model catalog,
// services and settings, a credential store that records deletions, controller options that see
// no graphics cards and no vendor tools, and a patient wait for a condition. One test owns each
// object.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider::testsupport {

inline constexpr auto kPatience = std::chrono::seconds(30);
inline const std::string kTinyModel = "tiny model bytes";  // 16 bytes

inline std::string testCatalogJSON() {
  return R"({"schema_version":1,"revision":1,"models":[{"key":"tiny-test","display_name":"Tiny Test",)"
         R"("publisher":"Tovrel Labs","summary":"A model for tests.","personal_slug":"tiny_test","service":"llm",)"
         R"("family":"tiny","quantization":"Q4_0","default_context_size":512,"maximum_context_size":2048,)"
         R"("minimum_memory_bytes":1024,"recommended_memory_bytes":2048,"artifact":{"filename":"Tiny-Test.gguf",)"
         R"("sha256":")" +
         base::sha256Hex(kTinyModel) +
         R"(","size_bytes":16,"distribution":"direct_download",)"
         R"("download_urls":["https://models.example/tiny.gguf"]},"runtime":{"engine":"llama.cpp",)"
         R"("runtime_version":"b1","backend_manifest":"llama.cpp-b1"},"license":{"spdx_id":"MIT",)"
         R"("url":"https://licenses.example/mit","redistribution_ok":true,"acceptance_required":false},)"
         R"("platforms":[{"os":"linux","architecture":"amd64","accelerator":"cpu","backend_variant":"cpu"}]}]})";
}

// Services and settings of the tests.
inline ServiceConfig managedService(std::string modelKey, std::string shareMode = "owner_only") {
  ServiceConfig s;
  s.ID = "svc-1";
  s.Kind = "llm";
  s.Enabled = true;
  s.Source.Type = "managed_model";
  s.Source.ModelKey = std::move(modelKey);
  s.ShareMode = std::move(shareMode);
  s.ContextSize = 4096;
  s.MaxConcurrency = 1;
  return s;
}

inline ServiceConfig connectedService(std::string ref) {
  ServiceConfig s;
  s.ID = "svc-2";
  s.Kind = "llm";
  s.Enabled = true;
  s.Source.Type = "connected_endpoint";
  s.Source.BaseURL = "http://127.0.0.1:8080/v1";
  s.Source.CredentialRef = std::move(ref);
  s.Source.BackendModel = "llama";
  s.PersonalSlug = "mine";
  s.ShareMode = "owner_only";
  s.UnshieldedAcknowledged = true;
  s.ContextSize = 4096;
  s.MaxConcurrency = 1;
  return s;
}

inline NodeConfig settingsAt(uint64_t revision, std::vector<ServiceConfig> services = {}) {
  NodeConfig c;
  c.SchemaVersion = 2;
  c.Revision = revision;
  c.ResourceProfile = "balanced";
  c.Services = std::move(services);
  return c;
}

// Keeps what the controller asks of it; Delete fails while failDelete is set.
class FakeCredentialStore final : public BackendCredentialStore {
 public:
  base::Result<std::string> Put(const base::Context&, std::string_view) override {
    return "backend_credential_0123456789abcdef0123456789abcdef";
  }
  base::Result<std::string> Get(const base::Context&, const std::string&) override {
    return base::fail("OS credential store is unavailable");
  }
  base::Status Delete(const base::Context&, const std::string& ref) override {
    std::lock_guard lock(mu_);
    deleted_.push_back(ref);
    if (failDelete_) return base::fail("secret service is locked");
    return {};
  }
  std::vector<std::string> deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  void setFailDelete(bool fail) {
    std::lock_guard lock(mu_);
    failDelete_ = fail;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> deleted_;
  bool failDelete_ = false;
};

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// State folder "state", models under "models", empty fixture trees for hardware and sensors, a
// 20 ms sensor interval, an engine test model that cannot be downloaded.
inline AgentControllerConfig hermeticControllerOptions(const testtree::FixtureTree& tree,
                                                       std::shared_ptr<base::Logger> logger,
                                                       std::shared_ptr<BackendCredentialStore> store) {
  AgentControllerConfig o;
  o.StateDirectory = tree.path("state");
  o.ModelRoots = {tree.path("models")};
  o.Logger = std::move(logger);
  o.CredentialStore = std::move(store);
  o.Catalog = DecodeModelCatalog(testCatalogJSON()).value();
  o.Host.Hardware.drmRoot = tree.path("sys/drm");
  o.Host.Hardware.pciDevicesRoot = tree.path("sys/pci");
  o.Host.Hardware.pciIdsFiles = {};
  o.Host.Hardware.devRoot = tree.path("dev");
  o.Host.Hardware.searchPath = "";
  o.Host.Sensors.drmRoot = tree.path("sys/drm");
  o.Host.Sensors.searchPath = "";
  o.Host.SensorInterval = std::chrono::milliseconds(20);
  // No test reaches the internet: the engine test's model cannot be downloaded unless a test
  // serves one, and downloads neither wait long nor look at the real disk's free space.
  o.Hooks.DiagnosticModel =
      CatalogModelArtifact{"diagnostic.gguf", std::string(64, 'a'), 16, "external_download", {}};
  o.ModelDownload.backoffUnit = std::chrono::milliseconds(20);
  o.ModelDownload.freeDiskBytes = [](const std::string&) -> int64_t { return -1; };
  return o;
}

}  // namespace tovrel::provider::testsupport
