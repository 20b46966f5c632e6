/*
 * Builds the agent's controller from its files and carries out changes to settings, pairing and
 * the model list. Construction fills in defaults, clears leftovers, loads settings and credential,
 * and then publishes what it found in the state store before the sensors start. Operations that
 * change something take `opMu_` for their whole length, write the file first and only then replace
 * the field under `mu_`, so a failed save leaves memory as it was. Readers copy fields under `mu_`
 * and work on the copy. Closing cancels the shared context, stops what runs and waits for the
 * tasks, which must end before the members they use are destroyed.
 */
#include "agent/internal/provider/control/controller.h"

#include <set>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/control/sharing_changes.h"
#include "agent/internal/provider/gateway/pairing.h"
#include "agent/internal/provider/models/identity.h"
#include "agent/internal/provider/models/library.h"
#include "agent/internal/provider/models/state_directory.h"
#include "agent/internal/provider/worker/connected_probes.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::Status;

namespace {

// Applies to each deletion, not to the whole clean-up: three dropped keys may take up to 30
// seconds, with the operation lock held.
constexpr auto kCredentialCleanupLimit = std::chrono::seconds(10);
constexpr auto kDiscoverLimit = std::chrono::seconds(5);

// The settings in force until a file exists. Revision 1 means the first UpdateConfig must expect 1
// and bring 2.
NodeConfig defaultNodeConfig() {
  NodeConfig config;
  config.SchemaVersion = kNodeConfigSchemaVersion;
  config.Revision = 1;
  config.ResourceProfile = std::string(kResourceProfileBalanced);
  return config;
}

}  // namespace

// ---- construction ----

base::Result<std::shared_ptr<AgentController>> NewAgentController(const base::Context& ctx,
                                                                  AgentControllerConfig config) {
  // Settled first, because the credential file, the settings file and the key store's folder are
  // derived from it.
  if (config.StateDirectory.empty()) config.StateDirectory = TOVREL_TRY(DefaultStateDirectory());
  if (config.CredentialFile.empty())
    config.CredentialFile = base::joinPath(config.StateDirectory, "credential.json");
  if (config.ConfigFile.empty())
    config.ConfigFile = base::joinPath(config.StateDirectory, "node-config.json");
  if (config.ModelRoots.empty()) config.ModelRoots = {"~/.lmstudio/models", "~/.cache/lm-studio/models"};
  if (!config.Logger) config.Logger = base::Logger::standardError();
  if (!config.Now) config.Now = [] { return std::chrono::system_clock::now(); };
  // Stays empty when the caller brings its own store, which also switches off the clean-up of
  // unnamed keys further down.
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

  // From here on, any early return destroys the controller, and its destructor runs Close. The
  // constructor is private, so make_shared could not be used.
  std::shared_ptr<AgentController> c(
      new AgentController(base::Context::withCancel(ctx), std::move(config), std::move(catalog)));

  // A crash while saving leaves the temporary file of the save behind, possibly holding the node
  // token of an earlier pairing: nothing reads those, so they go before anything else.
  base::removeLeftoverTempFiles(base::dirName(c->options_.ConfigFile), kNodeConfigTempPrefix);
  base::removeLeftoverTempFiles(base::dirName(c->options_.CredentialFile), kNodeCredentialTempPrefix);
  base::removeLeftoverTempFiles(c->options_.StateDirectory, kModelIdentityTempPrefix);

  // A missing file leaves the defaults in place. Any other failure ends construction, so settings
  // that exist but can't be read are not silently replaced by defaults.
  if (auto loaded = LoadNodeConfig(c->options_.ConfigFile)) {
    c->config_ = std::move(*loaded);
  } else if (!loaded.error().isNotExist()) {
    return base::failWrap("load node config", loaded.error());
  }
  // A key stored by a save that crashed before the settings named it is never read again.
  if (!credentialDirectory.empty()) {
    // Must follow the loading of the settings: checked against the defaults, which name no
    // service, every stored key would look unnamed.
    std::set<std::string> named;
    for (const auto& service : c->config_.Services) named.insert(service.Source.CredentialRef);
    removeUnnamedCredentialFiles(credentialDirectory, named);
  }
  if (auto loaded = LoadNodeCredential(c->options_.CredentialFile)) {
    c->credential_ = std::move(*loaded);
  } else if (!loaded.error().isNotExist()) {
    return base::failWrap("load node credential", loaded.error());
  }
  // An id saved with an earlier pairing is kept, so the computer stays the same device. A new one
  // lives in memory until a pairing saves it; if making it fails, Pair tries again.
  if (!c->credential_.DeviceInstanceID.empty()) {
    c->instanceID_ = c->credential_.DeviceInstanceID;
  } else if (auto id = NewDeviceInstanceID()) {
    c->instanceID_ = std::move(*id);
  }

  c->refreshHostState();
  c->selfTest_.restore();
  // Without its thread the controller is closed again on the way out.
  TOVREL_TRYV(c->host_.startSensors(c->tasks_));
  return c;
}

// Members are initialised in the order the class declares them, so the parts come last and can be
// given the options, context, locks and state made before them. The callbacks hand them locked
// copies instead of the guarded fields themselves.
AgentController::AgentController(std::pair<base::Context, base::CancelFunc> lifetime,
                                 AgentControllerConfig options, ModelCatalog catalog)
    : options_(std::move(options)),
      catalog_(std::move(catalog)),
      ctx_(std::move(lifetime.first)),
      cancel_(std::move(lifetime.second)),
      config_(defaultNodeConfig()),
      state_(NewControlStateStore(options_.Now)),
      tasks_(options_.Logger, options_.Hooks.spawnTaskThread),
      host_(options_, ctx_, *state_, [this] { return compute(); }),
      sharing_(SharingDependencies{
          .options = options_,
          .ctx = ctx_,
          .operationLock = opMu_,
          .activity = activity_,
          .state = *state_,
          .tasks = tasks_,
          .catalog = catalog_,
          .credential = [this] { return credential(); },
          .config = [this] { return Config(); },
          .refreshHost = [this] { refreshHostState(); },
      }),
      selfTest_(options_, ctx_, activity_, *state_, tasks_),
      updates_(options_, [this] { return credential(); }) {}

AgentController::~AgentController() { (void)Close(); }

// The copy includes the token, so callers that don't need it wipe it from their copy.
NodeCredential AgentController::credential() const {
  std::lock_guard lock(mu_);
  return credential_;
}

std::string AgentController::compute() const {
  std::lock_guard lock(mu_);
  return config_.Compute;
}

// ---- settings ----

NodeConfig AgentController::Config() const {
  std::lock_guard lock(mu_);
  NodeConfig copy = config_;
  copy.ServicesNull = false;
  return copy;
}

// Guards against lost updates by revision. At revision 4 a caller passes 4 and settings numbered
// 5; a second caller who also read 4 then finds 5 and gets the conflict.
Status AgentController::UpdateConfig(uint64_t expectedRevision, const NodeConfig& config) {
  TOVREL_TRYV(ValidateNodeConfig(config));
  std::lock_guard op(opMu_);
  NodeConfig old;
  // Asked under the operation lock, so no start or engine test can begin between this check and
  // the save.
  const Activity now = activity_.get();
  if (now == Activity::kTesting) return fail("Finish or stop the engine test before changing settings.");
  if (now != Activity::kIdle) return fail(makeAgentError(ErrProviderRunning()));
  {
    std::lock_guard lock(mu_);
    if (expectedRevision != config_.Revision || config.Revision != expectedRevision + 1) {
      return fail(makeAgentError(ErrRevisionConflict()));
    }
    old = config_;
  }
  // Runs without the field lock, as it writes to disk; the operation lock alone keeps the revision
  // just checked from changing.
  TOVREL_TRYV(SaveNodeConfig(options_.ConfigFile, config));
  {
    std::lock_guard lock(mu_);
    config_ = config;
  }

  // Keys are dropped only once the new settings are saved. Deleting earlier would, after a failed
  // save, leave the old settings naming a key that is gone.
  for (const auto& service : old.Services) {
    const std::string& ref = service.Source.CredentialRef;
    if (ref.empty()) continue;
    // Compared by reference across all new services, so a key that moved to another service
    // survives.
    const bool kept = std::any_of(config.Services.begin(), config.Services.end(),
                                  [&](const ServiceConfig& s) { return s.Source.CredentialRef == ref; });
    if (kept) continue;
    auto [cleanupCtx, cancel] = base::Context::withTimeout(ctx_, kCredentialCleanupLimit);
    auto deleted = options_.CredentialStore->Delete(cleanupCtx, ref);
    cancel();
    // Only logged, because the new settings are already in force and the update has succeeded.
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
  // Held through the deletion, so no settings change can start naming this key after the check
  // below.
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
  if (activity_.sharing()) return fail(makeAgentError(ErrProviderRunning()));
  {
    std::lock_guard lock(mu_);
    current = credential_;
    instance = instanceID_;
  }
  // Only the node's id and name are needed from the copy, so its token is wiped at once.
  base::secureZero(current.Token);
  // Reached when making an id failed at construction. It is stored before the exchange, so a retry
  // after a failed pairing presents the same device.
  if (instance.empty()) {
    instance = TOVREL_TRY(NewDeviceInstanceID());
    std::lock_guard lock(mu_);
    instanceID_ = instance;
  }
  const PairingDeviceInfo device = DefaultPairingDeviceInfo(
      instance, current.NodeID, base::trimSpace(current.NodeName), options_.Runtime.RunnerVersion);
  const std::string origin = pairingHTTPOrigin(
      !options_.PairingGateway.empty() ? options_.PairingGateway : options_.Runtime.GatewayURL);
  // The exchange runs under the operation lock, so other changes wait for it, while the field lock
  // stays free and Config() still answers.
  NodeCredential paired = TOVREL_TRY(PairNode(ctx, origin, input, nullptr, device));
  paired.DeviceInstanceID = instance;
  // File first, then memory: if the save fails, the earlier link stays in force here and the new
  // token is wiped.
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

base::Result<std::vector<ModelView>> AgentController::Models() const {
  const std::vector<LocalModel> files =
      TOVREL_TRY(DiscoverGGUF(modelRootsWithDownloads(options_.ModelRoots, options_.StateDirectory)));
  std::string selected;
  {
    std::lock_guard lock(mu_);
    // With no service or several, no single model counts as selected and no row is marked.
    if (config_.Services.size() == 1) selected = config_.Services.front().Source.ModelKey;
  }
  std::vector<ModelView> rows =
      catalogModelViews(catalog_, files, options_.StateDirectory, host_.hardware(), host_.memory());
  for (auto& row : otherModelViews(catalog_, files)) rows.push_back(std::move(row));
  // Without the check for empty, a row with an empty key would be marked when nothing is selected.
  for (auto& row : rows) row.Selected = !selected.empty() && row.Key == selected;
  return rows;
}

base::Result<std::vector<ModelView>> AgentController::DiscoverBackendModels(const std::string& baseURL,
                                                                            const std::string& credentialRef,
                                                                            std::string secret) const {
  // The stored key is looked up only when the caller gave none, so a key can be tried before it is
  // saved.
  if (secret.empty()) {
    secret = TOVREL_TRY(credentialValue(options_.CredentialStore.get(), ctx_, credentialRef));
  }
  auto [bounded, cancel] = base::Context::withTimeout(ctx_, kDiscoverLimit);
  auto ids = discoverConnectedModels(bounded, *loopbackHTTPClient(kDiscoverLimit), baseURL, secret);
  cancel();
  // Wiped before the result is looked at, so that success and failure both pass through it.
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
  host_.refresh();
  refreshNodeState();
  applySelectedModelToState();
}

void AgentController::refreshNodeState() {
  NodeCredential credential = this->credential();
  // Both the id and the token are needed; a credential with only one of them is shown as not
  // paired.
  const bool paired = !credential.NodeID.empty() && !credential.Token.empty();
  base::secureZero(credential.Token);
  std::string workspace;
  // A gateway that can't be normalised leaves the address empty, and that empty value replaces the
  // one in the snapshot.
  if (auto origin = normalizePairingGateway(pairingHTTPOrigin(credential.Gateway)))
    workspace = *origin + "/app";
  state_->Apply([&](ControlSnapshot& s) {
    s.Node.Paired = paired;
    s.Node.NodeID = paired ? credential.NodeID : "";
    s.Node.WorkspaceURL = workspace;
  });
}

void AgentController::applySelectedModelToState() {
  const NodeConfig config = Config();
  // Only a single service gives a selection; otherwise the snapshot's fields are left untouched.
  if (config.Services.size() != 1) return;
  const ServiceConfig& service = config.Services.front();
  state_->Apply([&](ControlSnapshot& s) {
    s.Runtime.ServiceID = service.ID;
    s.Runtime.ModelKey = snapshotModelKey(service.Source.ModelKey);
  });
}

// ---- closing and the engine test ----

Status AgentController::Close() {
  // Cancelling comes first, so work bound to this context is told to end before Stop and waitAll
  // wait for it.
  if (cancel_) cancel_();
  (void)Stop();
  tasks_.waitAll();
  return {};
}

Status AgentController::TestEngine() {
  // Keeps settings and pairing still while the test is started. compute() lets go of the field
  // lock before Start runs, as that lock is not held while a part is called.
  std::lock_guard op(opMu_);
  return selfTest_.Start(compute());
}

}  // namespace tovrel::provider
