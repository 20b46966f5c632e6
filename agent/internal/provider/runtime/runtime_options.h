// The settings of one managed sharing runtime: who the node is, which model file to serve, how to
// run the engine and whom to tell about progress. The controller keeps one as the template of
// every start and of the engine self-test and copies it per start; empty and zero fields take the
// runtime's defaults when it starts. A plain value; copy freely (copies share the callbacks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/http.h"
#include "agent/internal/base/log.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/gateway/runner.h"

namespace tovrel::provider {

struct RuntimeOptions {
  // Passed to the gateway session unchanged.
  std::string GatewayURL;
  std::string ProviderToken;  // a secret: never logged
  std::string NodeID;
  std::string DeviceName;
  std::string RunnerVersion;

  std::string ModelPath;       // the GGUF file; required for a start
  std::string DisplayName;     // the model id is used when empty
  std::string ArtifactSHA256;  // not read: the digest is computed from the file
  std::string RuntimeVersion;  // not read: the engine build's version is used
  std::vector<std::string> Capabilities;
  std::string BackendVariant;  // "" or "auto": the graphics cards decide
  std::string Compute;         // "nvidia", "amd", "intel", "cpu" or "" for no choice
  std::string StateDirectory;
  int64_t ContextSize = 0;  // 0: the runtime's default window
  int GPULayers = 0;        // passed to the engine only when 0 or more; the agent sets -1
  std::string Device;       // an explicit engine device; wins over the resolved one when not blank
  int BatchSize = 0;
  int UBatchSize = 0;
  bool DisableMMap = false;
  int64_t MaxConcurrency = 0;  // request slots; 0: one
  std::shared_ptr<base::Logger> Logger;
  std::string PersonalAlias;           // "my/<slug>" when shared with its owner only
  std::string PublicModelID;           // a listed model's public identifier
  std::string ExpectedArtifactSHA256;  // a listed artifact's digest; compared ignoring case

  // Progress of an engine build download: bytes done, bytes in all.
  std::function<void(int64_t done, int64_t total)> OnEngineDownload;
  // Called just before each attempt to start an engine build.
  std::function<void()> OnLoading;

  // Not settings of the product: tests give their own engine manifest document (empty: the one
  // carried in the agent), the computer's hardware (absent: detected), the executable run as the
  // worker (empty: the agent's own), the client of engine downloads (absent: the installer's), and
  // the gateway session's waits and extra trusted certificates.
  std::string ManifestDocument;
  std::optional<HardwareInfo> Hardware;
  std::string WorkerExecutable;
  std::shared_ptr<base::HttpClient> EngineHTTPClient;
  RunnerTiming GatewayTiming;
  std::string GatewayCAFile;
};

}  // namespace tovrel::provider
