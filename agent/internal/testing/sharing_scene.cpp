/*
 * Puts together the surroundings of an agent under test: fake servers, a folder with a manifest
 * and a model, and the environment variables that point to them. create() starts each server
 * before writing whatever quotes its URL, so the order of its steps matters. The settings methods
 * return JSON documents with one service each and change nothing in the scene.
 */
#include "agent/internal/testing/sharing_scene.h"

#include <cstdlib>
#include <mutex>

#include "agent/internal/base/files.h"
#include "agent/internal/provider/common/agent_helpers.h"

namespace tovrel::testing {

namespace {

constexpr const char* kArchivePath = "/engine/llama-b1-cpu.tar.gz";

// The stand-in's build is large; it is made once per process and shared by every scene.
base::Result<std::shared_ptr<const EngineBuild>> standInBuildOnce(const std::string& standInPath) {
  // The lock is held during the build, so a second caller waits and then finds the finished entry
  // instead of building again. A failed build returns before anything is stored, and the next call
  // tries anew.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const EngineBuild>> builds;
  std::lock_guard lock(mu);
  if (auto it = builds.find(standInPath); it != builds.end()) return it->second;
  auto build = TOVREL_TRY(standInEngineBuild(standInPath));
  auto shared = std::make_shared<const EngineBuild>(std::move(build));
  builds[standInPath] = shared;
  return shared;
}

base::json::OJson serviceSettings(uint64_t revision, base::json::OJson service) {
  base::json::OJson config = {
      {"schema_version", 2}, {"revision", revision}, {"resource_profile", "balanced"}};
  config["services"] = base::json::OJson::array({std::move(service)});
  return config;
}

}  // namespace

// The scene exists before its parts do, so an early return on any failure runs the destructor,
// which stops what was started and removes the folder.
base::Result<std::unique_ptr<SharingScene>> SharingScene::create(const std::string& standInPath) {
  std::unique_ptr<SharingScene> scene(new SharingScene());
  std::string dir = "/tmp/tovrel-sharing-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr)
    return base::fail(base::Error::fromErrno("make scene folder", dir, errno));
  scene->dir_ = dir;

  scene->gateway_ = TOVREL_TRY(FakeGateway::create());
  FakePairingServerOptions pairing;
  // The credential handed out on pairing carries the gateway's URL, so the gateway has to be
  // running first.
  pairing.credential.Gateway = scene->gateway_->url();
  scene->pairing_ = TOVREL_TRY(FakePairingServer::create(pairing));

  auto build = TOVREL_TRY(standInBuildOnce(standInPath));
  scene->engineServer_ = TOVREL_TRY(HttpServer::create());
  // The handler captures the shared pointer by value, which keeps the archive alive as long as the
  // handler does.
  scene->engineServer_->handle(kArchivePath, [build](const HttpServerRequest& req, HttpResponseWriter& w) {
    serveContent(req, w, build->archive);
  });
  // The URL uses the same constant as the handler and engineDownloads(), so all three stay in
  // step.
  const std::string manifest = backendManifestDocument(
      "llama.cpp-b1", {build->manifestBuild("cpu", scene->engineServer_->url() + kArchivePath)});
  TOVREL_TRYV(base::writeFileInPlace(dir + "/engine-manifest.json", manifest));

  TOVREL_TRYV(base::makeDirs(scene->modelRoot()));
  // The four magic bytes and 60 filler bytes make a 64-byte file: enough to be recognised by its
  // magic, but with no real model inside.
  std::string model = "GGUF";
  model.append(std::string(60, '\x01'));
  TOVREL_TRYV(base::writeFileInPlace(scene->modelPath(), model));
  return scene;
}

// Servers stop before their folder goes. dir_ is still empty when making the folder failed, and
// then there is nothing to remove.
SharingScene::~SharingScene() {
  engineServer_.reset();
  pairing_.reset();
  gateway_.reset();
  if (!dir_.empty()) (void)base::removeAll(dir_);
}

std::string SharingScene::modelKey() const { return provider::localModelKey(modelPath()); }

std::map<std::string, std::string> SharingScene::agentEnvironment() const {
  return {
      {"TOVREL_DESKTOP_OWNER", "1"},
      {"TOVREL_PROVIDER_STATE_DIR", stateDirectory()},
      {"TOVREL_PROVIDER_SOCKET", socketPath()},
      {"HOME", dir_},
      {"TOVREL_MODEL_ROOT", modelRoot()},
      {"TOVREL_PAIRING_GATEWAY", pairing_->url()},
      {"TOVREL_FIXTURE_ENGINE_MANIFEST", dir_ + "/engine-manifest.json"},
      {"TOVREL_BACKEND_VARIANT", "cpu"},
  };
}

size_t SharingScene::engineDownloads() const {
  size_t n = 0;
  // Counts requests by path alone, whatever their method or outcome, so a repeated or resumed
  // download counts again.
  for (const HttpServerRequest& r : engineServer_->requests()) n += r.path == kArchivePath ? 1 : 0;
  return n;
}

// The key comes from modelKey(), which derives it from the model's path, so it follows the file if
// modelPath() changes.
base::json::OJson SharingScene::managedSettings(uint64_t revision) const {
  return serviceSettings(revision, {{"id", "svc-local"},
                                    {"kind", "llm"},
                                    {"enabled", true},
                                    {"source", {{"type", "managed_model"}, {"model_key", modelKey()}}},
                                    {"personal_slug", "tiny_chat"},
                                    {"share_mode", "owner_only"},
                                    {"unshielded_acknowledged", false},
                                    {"context_size", 4096},
                                    {"max_concurrency", 1}});
}

// Needs no scene, as the endpoint is given by the caller. Besides its source, id and slug, it
// differs from managedSettings() in setting unshielded_acknowledged to true.
base::json::OJson SharingScene::connectedSettings(uint64_t revision, const std::string& baseURL,
                                                  const std::string& backendModel) {
  return serviceSettings(
      revision,
      {{"id", "svc-connected"},
       {"kind", "llm"},
       {"enabled", true},
       {"source", {{"type", "connected_endpoint"}, {"base_url", baseURL}, {"backend_model", backendModel}}},
       {"personal_slug", "my_server"},
       {"share_mode", "owner_only"},
       {"unshielded_acknowledged", true},
       {"context_size", 4096},
       {"max_concurrency", 1}});
}

}  // namespace tovrel::testing
