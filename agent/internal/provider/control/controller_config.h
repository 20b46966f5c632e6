// The controller's configuration: what the whole controller shares (folders, the runtime
// template, logger, clock, credential store, catalog, HTTP client), one options record for each
// of its parts, and the hooks through which tests replace what starts runtimes, engines and
// threads. Plain data; the controller keeps its copy fixed once the defaults are applied.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/log.h"
#include "agent/internal/provider/control/background_tasks.h"
#include "agent/internal/provider/control/credential_store.h"
#include "agent/internal/provider/controlproto/snapshot.h"
#include "agent/internal/provider/host/hardware.h"
#include "agent/internal/provider/host/sensors.h"
#include "agent/internal/provider/models/catalog.h"
#include "agent/internal/provider/models/download.h"
#include "agent/internal/provider/runtime/runtime_options.h"
#include "agent/internal/provider/runtime/runtime_session.h"
#include "agent/internal/provider/update/app_update_download.h"

namespace tovrel::provider {

// The sharing lifecycle's (sharing_lifecycle.h).
struct SharingOptions {
  std::chrono::milliseconds ConnectedProbeLimit{std::chrono::seconds(180)};
};

// The engine self-test's (engine_selftest.h).
struct EngineTestOptions {
  std::chrono::milliseconds TestLimit{std::chrono::seconds(360)};
  std::chrono::milliseconds ProbeLimit{std::chrono::seconds(45)};
};

// Host inspection's (host_watch.h); the defaults read the running system.
struct HostWatchOptions {
  HardwareSources Hardware;
  SensorSources Sensors;
  std::chrono::milliseconds SensorInterval{4000};
};

// The app update check's (app_updates.h).
struct AppUpdateOptions {
  std::string Keyring;  // replaces the keyring path of the update verification; "" for the built-in
  std::chrono::milliseconds RequestLimit{kAppUpdateRequestLimit};  // each update repository request
};

// Not settings of the product: tests replace the managed and connected runtime starts (none:
// StartRuntime, StartConnectedRuntime), the engine start of the self-test (none:
// startManagedRuntimeBackend) and its diagnostic model (none: the built-in one).
struct ControllerTestHooks {
  std::function<base::Result<std::shared_ptr<RuntimeSession>>(const base::Context&, RuntimeOptions)>
      startRuntime;
  std::function<base::Result<std::shared_ptr<RuntimeSession>>(const base::Context&, ConnectedRuntimeOptions)>
      startConnectedRuntime;
  std::function<base::Result<ManagedBackendStart>(const base::Context&, const RuntimeOptions&)>
      startEngineBackend;
  std::optional<CatalogModelArtifact> DiagnosticModel;
  // Of the background tasks "host sensors", "sharing start", "session watcher" and "engine test".
  BackgroundTasks::SpawnHook spawnTaskThread;
};

struct AgentControllerConfig {
  std::string StateDirectory;            // default: DefaultStateDirectory()
  std::string CredentialFile;            // default: credential.json in the state directory
  std::string ConfigFile;                // default: node-config.json in the state directory
  std::vector<std::string> ModelRoots;   // default: the two desktop model folders under "~"
  RuntimeOptions Runtime;                // template of every sharing runtime and the engine test
  std::string PairingGateway;            // default: the GatewayURL of Runtime
  std::shared_ptr<base::Logger> Logger;  // default: the process-wide logger
  std::shared_ptr<BackendCredentialStore> CredentialStore;  // default: files under "credentials"
  std::function<SystemTime()> Now;                          // default: the system clock
  std::optional<ModelCatalog> Catalog;                      // default: the built-in catalog
  std::shared_ptr<base::HttpClient> HTTPClient;             // downloads and app updates; none: their own
  ModelDownloadOptions ModelDownload;                       // the listed models' and the test model's

  SharingOptions Sharing;
  EngineTestOptions EngineTest;
  HostWatchOptions Host;
  AppUpdateOptions Updates;
  ControllerTestHooks Hooks;
};

}  // namespace tovrel::provider
