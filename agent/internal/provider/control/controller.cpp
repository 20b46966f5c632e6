#include "agent/internal/provider/control/controller.h"

#include <unistd.h>

#include <set>
#include <system_error>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/text.h"
#include "agent/internal/desktopupdate/verify.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/control/engine_selftest.h"
#include "agent/internal/provider/control/sharing_changes.h"
#include "agent/internal/provider/engine/devices.h"
#include "agent/internal/provider/gateway/pairing.h"
#include "agent/internal/provider/host/memory.h"
#include "agent/internal/provider/models/identity.h"
#include "agent/internal/provider/models/library.h"
#include "agent/internal/provider/models/state_directory.h"
#include "agent/internal/provider/worker/connected_probes.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::Status;

namespace {

constexpr auto kCredentialCleanupLimit = std::chrono::seconds(10);
constexpr auto kDiscoverLimit = std::chrono::seconds(5);
// engine-test.json of this size or more is not read.
constexpr size_t kMaxEngineTestFileBytes = 4096;

const std::shared_ptr<base::Logger>& processLogger() {
  static const std::shared_ptr<base::Logger> logger =
      base::Logger::create(STDERR_FILENO, base::LogLevel::kInfo);
  return logger;
}

NodeConfig defaultNodeConfig() {
  NodeConfig config;
  config.SchemaVersion = kNodeConfigSchemaVersion;
  config.Revision = 1;
  config.ResourceProfile = std::string(kResourceProfileBalanced);
  return config;
}

base::Result<EngineTestStatus> decodeEngineTestStatus(std::string_view text) {
  const auto v = TOVREL_TRY(base::json::parse(text));
  EngineTestStatus status;
  std::string at;
  base::json::ObjectReader reader(v, base::json::Unknown::kIgnore, "EngineTestStatus");
  reader.field("phase", status.Phase)
      .field("message", status.Message)
      .field("at", at)
      .field("engine", status.Engine)
      .field("device", status.Device);
  TOVREL_TRYV(reader.finish());
  if (!at.empty()) {
    auto parsed = base::parseRFC3339(at);
    if (!parsed) return fail("engine test time is invalid");
    status.At = *parsed;
  }
  return status;
}

bool sensorsShown(const RuntimeStatus& runtime) {
  return runtime.Phase == kRuntimeLoading || runtime.Phase == kRuntimeServing;
}

}  // namespace

// ---- host facts ----

const GPUDevice* pickMainGraphicsCard(const std::vector<GPUDevice>& cards) {
  const GPUDevice* pick = nullptr;
  for (const auto& card : cards) {
    if (pick == nullptr || card.VRAMBytes > pick->VRAMBytes || (pick->Name.empty() && pick->VRAMBytes == 0)) {
      pick = &card;
    }
  }
  return pick;
}

void applyHostFacts(HostStatus& host, const HardwareInfo& hardware, const HostMemoryInfo& memory,
                    std::string accelerator, std::vector<HostDevice> devices) {
  host.OS = hardware.OS;
  host.Architecture = hardware.Arch;
  host.Accelerator = std::move(accelerator);
  host.MemoryTotalBytes = memory.TotalBytes;
  host.MemoryAvailableBytes = memory.AvailableBytes;
  const GPUDevice* card = pickMainGraphicsCard(hardware.GPUs);
  host.GPUName =
      card ? base::truncateUTF8(firstNonEmptyString(card->Name, card->Vendor), kMaxSnapshotGPUNameBytes) : "";
  host.GPUMemoryBytes = card ? card->VRAMBytes : 0;
  host.Devices = std::move(devices);
}

// ---- construction ----

base::Result<std::shared_ptr<AgentController>> NewAgentController(const base::Context& ctx,
                                                                  AgentControllerConfig config) {
  if (config.StateDirectory.empty()) config.StateDirectory = TOVREL_TRY(DefaultStateDirectory());
  if (config.CredentialFile.empty())
    config.CredentialFile = base::joinPath(config.StateDirectory, "credential.json");
  if (config.ConfigFile.empty())
    config.ConfigFile = base::joinPath(config.StateDirectory, "node-config.json");
  if (config.ModelRoots.empty()) config.ModelRoots = {"~/.lmstudio/models", "~/.cache/lm-studio/models"};
  if (!config.Logger) config.Logger = processLogger();
  if (!config.Now) config.Now = [] { return std::chrono::system_clock::now(); };
  std::string credentialDirectory;  // the fallback files of the store made here
  if (!config.CredentialStore) {
    LinuxBackendCredentialStore::Options store;
    store.directory = credentialDirectory = base::joinPath(config.StateDirectory, "credentials");
    config.CredentialStore = std::make_shared<LinuxBackendCredentialStore>(std::move(store));
  }

  ModelCatalog catalog;
  if (config.Catalog) {
    TOVREL_TRYV(ValidateModelCatalog(*config.Catalog));
    catalog = *config.Catalog;
  } else {
    const auto& embedded = EmbeddedModelCatalog();
    if (!embedded) return base::failWrap("load model list", embedded.error());
    catalog = *embedded;
  }

  std::shared_ptr<AgentController> c(new AgentController());
  std::tie(c->ctx_, c->cancel_) = base::Context::withCancel(ctx);
  c->state_ = NewControlStateStore(config.Now);
  c->config_ = defaultNodeConfig();
  c->catalog_ = std::move(catalog);
  c->options_ = std::move(config);

  // A crash while saving leaves the temporary file of the save behind, possibly holding the node
  // token of an earlier pairing: nothing reads those, so they go before anything else.
  base::removeLeftoverTempFiles(base::dirName(c->options_.ConfigFile), kNodeConfigTempPrefix);
  base::removeLeftoverTempFiles(base::dirName(c->options_.CredentialFile), kNodeCredentialTempPrefix);
  base::removeLeftoverTempFiles(c->options_.StateDirectory, kModelIdentityTempPrefix);

  if (auto loaded = LoadNodeConfig(c->options_.ConfigFile)) {
    c->config_ = std::move(*loaded);
  } else if (!loaded.error().isNotExist()) {
    c->cancel_();
    return base::failWrap("load node config", loaded.error());
  }
  // A key stored by a save that crashed before the settings named it is never read again.
  if (!credentialDirectory.empty()) {
    std::set<std::string> named;
    for (const auto& service : c->config_.Services) named.insert(service.Source.CredentialRef);
    removeUnnamedCredentialFiles(credentialDirectory, named);
  }
  if (auto loaded = LoadNodeCredential(c->options_.CredentialFile)) {
    c->credential_ = std::move(*loaded);
  } else if (!loaded.error().isNotExist()) {
    c->cancel_();
    return base::failWrap("load node credential", loaded.error());
  }
  if (!c->credential_.DeviceInstanceID.empty()) {
    c->instanceID_ = c->credential_.DeviceInstanceID;
  } else if (auto id = NewDeviceInstanceID()) {
    c->instanceID_ = std::move(*id);
  }

  c->refreshHostState();
  c->restoreEngineTest();
  // Without its thread the controller is closed again on the way out.
  TOVREL_TRYV(c->spawnTask("host sensors", [raw = c.get()] { raw->watchSensors(); }));
  return c;
}

AgentController::~AgentController() { (void)Close(); }

void AgentController::restoreEngineTest() {
  auto text = base::readFileBounded(base::joinPath(options_.StateDirectory, kEngineTestFile),
                                    kMaxEngineTestFileBytes - 1);
  if (!text) return;
  auto status = decodeEngineTestStatus(*text);
  if (!status || status->Phase == "running") return;
  (void)state_->Update([&](ControlSnapshot& s) -> Status {
    s.EngineTest = *status;
    return {};
  });
}

// ---- settings ----

NodeConfig AgentController::Config() const {
  std::lock_guard lock(mu_);
  NodeConfig copy = config_;
  copy.ServicesNull = false;
  return copy;
}

Status AgentController::UpdateConfig(uint64_t expectedRevision, const NodeConfig& config) {
  TOVREL_TRYV(ValidateNodeConfig(config));
  std::lock_guard op(opMu_);
  NodeConfig old;
  {
    std::lock_guard lock(mu_);
    if (testDone_) return fail("Finish or stop the engine test before changing settings.");
    if (sharingActiveLocked()) return fail(makeAgentError(ErrProviderRunning()));
    if (expectedRevision != config_.Revision || config.Revision != expectedRevision + 1) {
      return fail(makeAgentError(ErrRevisionConflict()));
    }
    old = config_;
  }
  TOVREL_TRYV(SaveNodeConfig(options_.ConfigFile, config));
  {
    std::lock_guard lock(mu_);
    config_ = config;
  }

  for (const auto& service : old.Services) {
    const std::string& ref = service.Source.CredentialRef;
    if (ref.empty()) continue;
    const bool kept = std::any_of(config.Services.begin(), config.Services.end(),
                                  [&](const ServiceConfig& s) { return s.Source.CredentialRef == ref; });
    if (kept) continue;
    auto [cleanupCtx, cancel] = base::Context::withTimeout(ctx_, kCredentialCleanupLimit);
    auto deleted = options_.CredentialStore->Delete(cleanupCtx, ref);
    cancel();
    if (!deleted) {
      options_.Logger->warn("backend credential cleanup failed",
                            {{"credential_ref", ref}, {"error", deleted.error().text()}});
    }
  }
  applySelectedModelToState();
  return {};
}

Status AgentController::DeleteBackendCredential(const base::Context& ctx, const std::string& ref) {
  if (!validCredentialRef(ref)) return fail("backend credential reference is invalid");
  std::lock_guard op(opMu_);
  const NodeConfig config = Config();
  for (const auto& service : config.Services) {
    if (service.Source.CredentialRef == ref) {
      return fail("backend credential is still referenced by the active configuration");
    }
  }
  return options_.CredentialStore->Delete(ctx, ref);
}

// ---- pairing ----

Status AgentController::Pair(const base::Context& ctx, std::string_view input) {
  std::lock_guard op(opMu_);
  NodeCredential current;
  std::string instance;
  {
    std::lock_guard lock(mu_);
    if (sharingActiveLocked()) return fail(makeAgentError(ErrProviderRunning()));
    current = credential_;
    instance = instanceID_;
  }
  base::secureZero(current.Token);
  if (instance.empty()) {
    instance = TOVREL_TRY(NewDeviceInstanceID());
    std::lock_guard lock(mu_);
    instanceID_ = instance;
  }
  const PairingDeviceInfo device = DefaultPairingDeviceInfo(
      instance, current.NodeID, base::trimSpace(current.NodeName), options_.Runtime.RunnerVersion);
  const std::string origin = pairingHTTPOrigin(
      !options_.PairingGateway.empty() ? options_.PairingGateway : options_.Runtime.GatewayURL);
  NodeCredential paired = TOVREL_TRY(PairNode(ctx, origin, input, nullptr, device));
  paired.DeviceInstanceID = instance;
  if (auto saved = SaveNodeCredential(options_.CredentialFile, paired); !saved) {
    base::secureZero(paired.Token);
    return saved;
  }
  {
    std::lock_guard lock(mu_);
    credential_ = std::move(paired);
  }
  refreshNodeState();
  return {};
}

// ---- models ----

base::Result<std::vector<LocalModel>> AgentController::discoverModelFiles() const {
  return DiscoverGGUF(modelRootsWithDownloads(options_.ModelRoots, options_.StateDirectory));
}

base::Result<std::vector<ModelView>> AgentController::Models() const {
  const std::vector<LocalModel> files = TOVREL_TRY(discoverModelFiles());
  std::string selected;
  HardwareInfo hardware;
  HostMemoryInfo memory;
  {
    std::lock_guard lock(mu_);
    if (config_.Services.size() == 1) selected = config_.Services.front().Source.ModelKey;
    hardware = hardware_;
    memory = memory_;
  }
  std::vector<ModelView> rows = catalogModelViews(catalog_, files, options_.StateDirectory, hardware, memory);
  for (auto& row : otherModelViews(catalog_, files)) rows.push_back(std::move(row));
  for (auto& row : rows) row.Selected = !selected.empty() && row.Key == selected;
  return rows;
}

base::Result<std::pair<std::string, int64_t>> AgentController::findModel(std::string_view modelKey) const {
  const std::vector<LocalModel> files = TOVREL_TRY(discoverModelFiles());
  for (const auto& file : files) {
    if (localModelKey(file.Path) == modelKey) return std::make_pair(file.Path, file.SizeBytes);
  }
  return fail(makeAgentError(ErrModelNotFound()));
}

base::Result<std::vector<ModelView>> AgentController::DiscoverBackendModels(const std::string& baseURL,
                                                                            const std::string& credentialRef,
                                                                            std::string secret) const {
  if (secret.empty()) {
    secret = TOVREL_TRY(credentialValue(options_.CredentialStore.get(), ctx_, credentialRef));
  }
  auto [bounded, cancel] = base::Context::withTimeout(ctx_, kDiscoverLimit);
  auto ids = discoverConnectedModels(bounded, *loopbackHTTPClient(kDiscoverLimit), baseURL, secret);
  cancel();
  base::secureZero(secret);
  if (!ids) return fail(ids.error());
  std::vector<ModelView> rows;
  for (const auto& id : *ids) {
    ModelView row;
    row.Key = id;
    row.DisplayName = id;
    row.Installed = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

Status AgentController::DownloadModel(const base::Context& /*ctx*/, std::string_view /*modelKey*/) const {
  return fail(makeAgentError(ErrModelDownloadUnavailable()));
}

// ---- snapshot facts ----

void AgentController::refreshHostState() {
  const HardwareInfo hardware = DetectHardware(options_.Hardware);
  const auto variants = BackendVariantCandidates(hardware, "auto");
  std::string accelerator = variants.empty() ? "cpu" : variants.front();
  const HostMemoryInfo memory = readLinuxHostMemory().value_or(HostMemoryInfo{});
  {
    std::lock_guard lock(mu_);
    hardware_ = hardware;
    memory_ = memory;
  }
  std::vector<HostDevice> devices = hostDevices(hardware, loadEngineDevices(options_.StateDirectory));
  (void)state_->Update([&](ControlSnapshot& s) -> Status {
    applyHostFacts(s.Host, hardware, memory, accelerator, devices);
    return {};
  });
  refreshNodeState();
  applySelectedModelToState();
}

void AgentController::refreshNodeState() {
  NodeCredential credential;
  {
    std::lock_guard lock(mu_);
    credential = credential_;
  }
  const bool paired = !credential.NodeID.empty() && !credential.Token.empty();
  base::secureZero(credential.Token);
  std::string workspace;
  if (auto origin = normalizePairingGateway(pairingHTTPOrigin(credential.Gateway)))
    workspace = *origin + "/app";
  (void)state_->Update([&](ControlSnapshot& s) -> Status {
    s.Node.Paired = paired;
    s.Node.NodeID = paired ? credential.NodeID : "";
    s.Node.WorkspaceURL = workspace;
    return {};
  });
}

void AgentController::applySelectedModelToState() {
  const NodeConfig config = Config();
  if (config.Services.size() != 1) return;
  const ServiceConfig& service = config.Services.front();
  (void)state_->Update([&](ControlSnapshot& s) -> Status {
    s.Runtime.ServiceID = service.ID;
    s.Runtime.ModelKey = snapshotModelKey(service.Source.ModelKey);
    return {};
  });
}

// ---- sensors ----

void AgentController::watchSensors() {
  do {
    sampleSensorsOnce();
  } while (!ctx_.waitFor(options_.SensorInterval));
}

Status AgentController::spawnTask(std::string name, std::function<void()> fn) {
  const std::function<Status()> start = [&]() -> Status {
    try {
      tasks_.spawn([logger = options_.Logger, name, fn = std::move(fn)] {
        base::runGuarded(logger, "background task failed", name, fn);
      });
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return {};
  };
  auto started = options_.spawnTaskThread ? options_.spawnTaskThread(name, start) : start();
  if (!started) return base::failWrap("start the " + name + " task", started.error());
  return {};
}

void AgentController::sampleSensorsOnce() {
  const ControlSnapshot snapshot = state_->Snapshot();
  SensorInputs inputs;
  inputs.phase = snapshot.Runtime.Phase;
  inputs.engine = snapshot.Runtime.Engine;
  inputs.deviceVendor = vendorInName(snapshot.Runtime.EngineDevice);
  inputs.settings = [this] {
    std::lock_guard lock(mu_);
    return SensorSettings{config_.Compute, hardware_, preferredVendor(hardware_)};
  };
  const std::optional<HostSensors> sample = SampleSensors(ctx_, inputs, options_.Sensors);
  if (ctx_.done()) return;
  (void)state_->Update([&](ControlSnapshot& s) -> Status {
    // A reading is kept only while the runtime that it belongs to still loads or serves.
    const std::optional<HostSensors> shown = sensorsShown(s.Runtime) ? sample : std::nullopt;
    if (s.Host.Sensors == shown) return fail("sensor sample unchanged");
    s.Host.Sensors = shown;
    return {};
  });
}

// ---- updates and diagnostics ----

base::Result<AppUpdateSource> AgentController::appUpdateClient() const {
  NodeCredential credential;
  {
    std::lock_guard lock(mu_);
    credential = credential_;
  }
  if (credential.Token.empty() || credential.NodeID.empty()) {
    return fail("Link this computer to your Tovrel account to check for updates.");
  }
  auto origin = normalizePairingGateway(pairingHTTPOrigin(credential.Gateway));
  if (!origin) return fail("The saved Tovrel address is invalid. Link this computer again.");
  AppUpdateSource source;
  source.baseURL = *origin + "/api/provider/device/updates/linux/";
  source.token = std::move(credential.Token);
  if (options_.HTTPClient) {
    source.client = options_.HTTPClient;
  } else {
    // Never follows a redirect: the node token goes to the repository's own origin only.
    base::HttpClientOptions http;
    http.timeout = options_.UpdateRequestLimit;
    http.environmentProxy = true;
    source.client = base::HttpClient::create(http);
  }
  return source;
}

base::Result<provider::AppUpdate> AgentController::AppUpdate(const base::Context& ctx, bool prepare) {
  provider::AppUpdate result;
  result.CurrentVersion = options_.Runtime.RunnerVersion;
  result.Supported = true;
  std::lock_guard update(updateMu_);
  AppUpdateSource source = TOVREL_TRY(appUpdateClient());
  AppUpdateSettings settings;
  settings.stateDirectory = options_.StateDirectory;
  settings.keyring =
      options_.updateKeyring.empty() ? std::string(desktopupdate::kArchiveKeyring) : options_.updateKeyring;
  settings.now = options_.Now;
  settings.requestLimit = options_.UpdateRequestLimit;
  auto done = runAppUpdate(ctx, source, settings, prepare, result);
  base::secureZero(source.token);
  if (!done) return fail(done.error());
  return result;
}

}  // namespace tovrel::provider
