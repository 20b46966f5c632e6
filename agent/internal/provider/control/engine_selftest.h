// The engine self-test: one test at a time on a task of its own, never beside sharing; it
// downloads the built-in diagnostic model, starts the engine as sharing would, asks it for a short
// completion that proves the engine generates text, stops it, and publishes and keeps the outcome
// in a file. `EngineSelfTest` is thread-safe: its fields are guarded by `mu_`, which is never held
// across input or output (lock order: the controller's operation lock, `mu_`, then the activity's
// and the state store's own locks); the free functions are stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/control/background_tasks.h"
#include "agent/internal/provider/control/controller_activity.h"
#include "agent/internal/provider/control/controller_config.h"
#include "agent/internal/provider/control/state_store.h"
#include "agent/internal/provider/controlproto/snapshot.h"
#include "agent/internal/provider/engine/engine_process.h"
#include "agent/internal/provider/models/catalog.h"

namespace tovrel::provider {

inline constexpr std::string_view kEngineTestFile = "engine-test.json";
inline constexpr std::string_view kDiagnosticModelFolder = "diagnostic-model";
inline constexpr size_t kEngineTestMessageLimit = 2000;
inline constexpr size_t kEngineProbeBodyLimit = 16384;
inline constexpr int kEngineTestGPULayers = 99;
inline constexpr int64_t kEngineTestContextSize = 512;

inline constexpr std::string_view kEngineTestRunning = "running";
inline constexpr std::string_view kEngineTestPassed = "passed";
inline constexpr std::string_view kEngineTestFailed = "failed";
inline constexpr std::string_view kEngineTestCancelled = "cancelled";

inline constexpr std::string_view kEngineTestDownloading = "Downloading and checking the small test model…";
inline constexpr std::string_view kEngineTestLoading = "Loading the test model on the selected device…";
inline constexpr std::string_view kEngineTestGenerating = "Generating a short test response…";
inline constexpr std::string_view kEngineTestPassedMessage =
    "The small model loaded and generated text. Its engine was closed and memory released. This does not "
    "test a larger model or Tovrel sharing.";
inline constexpr std::string_view kEngineTestStopped =
    "Test stopped. Its engine was closed and memory released.";
inline constexpr std::string_view kEngineTestBusy =
    "Stop sharing or finish the current test before testing the engine.";

// The exact request body of the completion probe (75 bytes).
inline constexpr std::string_view kEngineProbeBody =
    R"({"prompt":"Once upon a time","max_tokens":8,"temperature":0,"stream":false})";

// The small public model that the self-test downloads into "diagnostic-model".
const CatalogModelArtifact& diagnosticModelArtifact();

// POST <base URL>/completions with the probe body through a loopback-only client, within limit.
// Errors are the person's sentences: no answer, "HTTP <status>", an invalid (or too large) body,
// or no generated text.
base::Status probeEngineCompletion(const base::Context& ctx, const Backend& engine,
                                   std::chrono::milliseconds limit = EngineTestOptions{}.ProbeLimit);

// The status as compact JSON in engine-test.json (mode 0600), written to "engine-test.json.tmp"
// and renamed over the file only when the write succeeded.
base::Status writeEngineTestFile(const std::string& stateDirectory, const EngineTestStatus& status);

class EngineSelfTest {
 public:
  // The references outlive the test; ctx ends when the controller closes.
  EngineSelfTest(const AgentControllerConfig& options, base::Context ctx, ControllerActivity& activity,
                 ControlStateStore& state, BackgroundTasks& tasks)
      : options_(options), ctx_(std::move(ctx)), activity_(activity), state_(state), tasks_(tasks) {}
  EngineSelfTest(const EngineSelfTest&) = delete;
  EngineSelfTest& operator=(const EngineSelfTest&) = delete;

  // Starts the test in the background with the settings' compute choice; the caller holds the
  // controller's operation lock. Errors: kEngineTestBusy, or the context's error. A test whose
  // task cannot start ends failed at once.
  base::Status Start(const std::string& compute);
  // Cancels the test under way, if any, and waits until its result is kept.
  void Stop();
  // Shows the result that the last finished test kept, if its file holds one.
  void restore();

 private:
  EngineTestStatus run(const base::Context& ctx, RuntimeOptions options, SystemTime at);
  // Logs, keeps and publishes the outcome, then ends the test: done_ goes and done is raised.
  void end(const EngineTestStatus& status, const base::CancelFunc& cancel, const DoneSignal& done);
  void publish(const EngineTestStatus& status);

  const AgentControllerConfig& options_;
  const base::Context ctx_;
  ControllerActivity& activity_;
  ControlStateStore& state_;
  BackgroundTasks& tasks_;

  std::mutex mu_;
  // The activity is testing while done_ is set.
  std::shared_ptr<DoneSignal> done_;  // guarded by mu_; present while the test runs
  base::CancelFunc cancel_;           // guarded by mu_
};

}  // namespace tovrel::provider
