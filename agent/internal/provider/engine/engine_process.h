// The managed engine process: llama-server started for one GGUF model on a loopback port, its
// start-up error output kept (redacted) so that a failed start can say why, the wait until it
// answers its health endpoint, and its stop (SIGINT, then SIGKILL after 2 seconds).
// A Backend is shared by its owner, its wait thread and whoever stops it: Stop, waitHealthy and
// the accessors are thread-safe; the public record fields are written by the owner only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/process.h"
#include "agent/internal/provider/engine/devices.h"

namespace tovrel::provider {

inline constexpr std::chrono::seconds kBackendHealthTimeout{180};
inline constexpr std::chrono::milliseconds kBackendHealthInterval{500};
inline constexpr std::chrono::seconds kBackendHealthRequestTimeout{2};
inline constexpr std::chrono::seconds kBackendStopGrace{2};
// After the engine has exited, its output streams get this long to close.
inline constexpr std::chrono::seconds kBackendOutputCloseWait{2};
// The variable that carries the engine's API key: a command line is readable by every local user.
inline constexpr std::string_view kLlamaAPIKeyVariable = "LLAMA_API_KEY";

// The settings of one engine start.
struct ManagedBackendOptions {
  std::string LlamaServer;       // bare name (searched on PATH) or path; "" means "llama-server"
  std::string ExecutableSHA256;  // expected digest, any letter case; "" skips the check
  std::string ModelPath;         // the GGUF file
  std::string Alias;             // served model name; "" for none
  int ContextSize = 0;           // passed when above 0
  int Parallel = 0;              // passed when above 0
  int GPULayers = 0;             // passed only when GPULayersSet
  bool GPULayersSet = false;
  std::string Device;  // --device when not empty
  int BatchSize = 0;   // passed when above 0
  int UBatchSize = 0;  // passed when above 0
  bool DisableMMap = false;
  std::vector<std::string> LaunchArguments;        // the profile's, allow-listed
  std::map<std::string, std::string> Environment;  // set on top of the agent's environment
  std::shared_ptr<base::Logger> Logger;            // optional

  // How long the engine may take to turn healthy, and how often it is asked.
  std::chrono::milliseconds HealthTimeout = kBackendHealthTimeout;
  std::chrono::milliseconds HealthInterval = kBackendHealthInterval;
};

// The text shortened to at most n bytes (at a character boundary) followed by "…".
std::string boundedStartupMessage(std::string_view text, size_t n);

// Replaces literal texts in one left-to-right scan; where several match at one position, the
// earlier pair wins. Empty search texts are ignored.
class TextReplacer {
 public:
  TextReplacer() = default;
  explicit TextReplacer(std::vector<std::pair<std::string, std::string>> pairs);
  std::string replace(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// What the engine writes on its error output while it starts: up to 3 distinct error lines and
// the latest 6 progress lines, each redacted and bounded, however much arrives. Thread-safe.
class StartupErrors {
 public:
  explicit StartupErrors(TextReplacer redact = {}) : redact_(std::move(redact)) {}

  // The sink of the engine's standard error: takes every byte, never fails.
  size_t Write(std::string_view bytes);
  // Start-up is over: the pending line is dropped and later output ignored.
  void finish();
  // Start-up went well: what was kept goes, and the lines of the running engine are kept from now
  // on in the same way, under "last messages: ", to explain an exit while it serves.
  void restart();
  // The kept error lines, then "last startup messages: " with the progress lines; "" when none.
  std::string reason();
  // Classifies and keeps one complete line.
  void record(std::string_view line);

 private:
  void recordLocked(std::string_view line);

  std::mutex mu_;
  std::string pending_;                                    // guarded by mu_
  std::vector<std::string> lines_;                         // guarded by mu_
  std::vector<std::string> progress_;                      // guarded by mu_
  bool discard_ = false;                                   // guarded by mu_
  bool finished_ = false;                                  // guarded by mu_
  std::string progressLabel_ = "last startup messages: ";  // guarded by mu_
  const TextReplacer redact_;
};

// llama-server's arguments for the options (without the program name): model, loopback host
// and port, fixed logging switches, then the optional rows; the launch arguments are checked
// against the profile allow-list first.
base::Result<std::vector<std::string>> managedBackendArguments(const ManagedBackendOptions& options,
                                                               const std::string& modelPath, uint16_t port);

// A free TCP port on 127.0.0.1 (the listener is closed again before returning).
base::Result<uint16_t> availablePort();

// One started engine process; a default-made Backend has none (Stop does nothing).
class Backend {
 public:
  Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  // A process still running when the last handle goes is killed; the wait thread is joined.
  ~Backend();

  std::string BaseURL;           // "http://127.0.0.1:<port>/v1"
  std::string APIKey;            // 64 lower-case hex characters
  std::string RuntimeVersion;    // what the executable reported
  std::string ExecutableSHA256;  // of the executable that runs
  std::string TreeSHA256;        // filled by the runtime assembly
  std::string Variant;           // filled by the runtime assembly
  std::vector<std::string> Skipped;
  EngineDevice Device;
  std::vector<EngineDevice> Devices;

  // SIGINT, then SIGKILL when the engine has not exited within 2 seconds. The first call does
  // the work; every call, concurrent ones included, returns its result.
  base::Status Stop();
  // Polls the health endpoint until it answers 200, the limit passes, ctx ends or the process
  // exits; the failure carries the kept start-up lines.
  base::Status waitHealthy(const base::Context& ctx, std::chrono::milliseconds limit);

  // Ends once the process has exited and been reaped (never for a Backend without a process).
  const base::Context& done() const { return done_; }
  // What waiting for the process reported: nullopt while it runs or after a clean exit.
  std::optional<base::Error> waitErr() const;
  // Once done: "llama-server exited while serving: <how>", then its last messages (redacted).
  base::Error exitedWhileServing();
  pid_t pid() const { return pid_; }

 private:
  friend base::Result<std::shared_ptr<Backend>> StartManagedBackend(const base::Context& ctx,
                                                                    const ManagedBackendOptions& options);
  base::Status startTasks(base::Process process, const base::Context& ctx);
  void waitTask();
  base::Status stopOnce();

  std::optional<base::Process> process_;
  pid_t pid_ = -1;
  std::chrono::milliseconds healthInterval_ = kBackendHealthInterval;
  std::shared_ptr<StartupErrors> startup_ = std::make_shared<StartupErrors>();
  std::shared_ptr<base::Logger> logger_;  // set before the wait thread starts; may be null

  base::Context done_;
  base::CancelFunc raiseDone_;
  mutable std::mutex waitMu_;
  std::optional<base::Error> waitErr_;  // guarded by waitMu_

  std::once_flag stopOnce_;
  base::Status stopErr_;  // written once inside stopOnce_

  base::Context copierStop_;
  base::CancelFunc stopCopier_;
  base::Context copierDone_;
  base::CancelFunc raiseCopierDone_;
  base::UniqueFd stderr_;
  std::thread copier_;  // joined by the wait thread
  std::thread waiter_;  // joined by the destructor
  base::DoneCallback killOnContextEnd_;
};

// Starts llama-server for the model and returns once it is healthy. On an error no engine
// process is left running. When ctx ends, the engine is killed at once, whatever its stage.
base::Result<std::shared_ptr<Backend>> StartManagedBackend(const base::Context& ctx,
                                                           const ManagedBackendOptions& options);

}  // namespace tovrel::provider
