/*
 * Runs llama-server as a child process on the loopback address and hands back a Backend once the
 * server answers health checks. StartManagedBackend checks the executable and the model, picks a
 * port and a key, starts the process and waits for health. One thread copies the engine's stderr
 * into StartupErrors, which keeps a short redacted digest for error messages, while a second
 * thread reaps the process. The second thread joins the first and raises done_ last, so code that
 * sees done_ also finds the exit error and the captured output. Stop and the health wait depend on
 * that order.
 */
#include "agent/internal/provider/engine/engine_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/engine/profiles.h"

namespace tovrel::provider {

using base::Context;
using base::Error;
using base::fail;
using base::failWrap;
using base::Result;
using base::Status;

namespace {

// A line longer than this is dropped whole rather than cut, so memory stays bounded when the
// output has no newlines.
constexpr size_t kPendingLineLimit = 4096;
constexpr size_t kMaxErrorLines = 3;
constexpr size_t kErrorLineBytes = 200;
constexpr size_t kMaxProgressLines = 6;
constexpr size_t kProgressLineBytes = 260;
constexpr size_t kAPIKeyBytes = 32;

// Matched against messages whose white space is already collapsed to single spaces, so an entry
// must not contain a double space. Keep the array size equal to the number of entries: a smaller
// list would leave empty prefixes at the end, and those match every message.
constexpr std::array<std::string_view, 13> kProgressPrefixes = {
    "load_backend:",
    "srv load_model: loading model",
    "load_tensors:",
    "llama_context:",
    "llama_kv_cache:",
    "llama_kv_cache_",
    "llama_memory_",
    "ggml_vulkan:",
    "ggml_cuda_init:",
    "ggml_metal_init:",
    "llama_params_fit:",
    "common_fit_params:",
    "common_init_from_params: warming up",
};

// The code point and length of the UTF-8 sequence at s[i]; a broken one counts as one byte.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the length. For E2 80 A6, n is 3, the mask 0x7F >> 3 keeps 0x2, and two
  // rounds of six bits give 0x2026. A stray continuation byte gives n = 0 and is passed over as
  // one byte.
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

// The line's fields, split at runs of Unicode white space.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    // Fields are views into the line, so they are valid only while its storage is unchanged.
    auto [cp, n] = decodeRune(line, i);
    if (base::isUnicodeSpace(cp)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// An empty field would pass too, but fieldsOf yields none.
bool isTimestamp(std::string_view field) {
  return std::all_of(field.begin(), field.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool hasProgressPrefix(std::string_view message) {
  return std::any_of(kProgressPrefixes.begin(), kProgressPrefixes.end(),
                     [&](std::string_view prefix) { return base::hasPrefix(message, prefix); });
}

bool mentionsFailure(std::string_view message) {
  const std::string lower = base::toLowerASCII(message);
  for (std::string_view word : {"error", "failed", "exception", "out of memory"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Go's filepath.Ext: from the last "." of the last element, "" without one.
std::string extensionOf(const std::string& path) {
  const std::string name = base::baseName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

Result<std::string> checkModelPath(const std::string& modelPath) {
  auto path = base::absolutePath(modelPath);
  if (!path) return failWrap("resolve model path", path.error());
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. The extension is then
  // taken from the path itself and compared without case, so "model.GGUF" passes.
  if (::stat(path->c_str(), &st) != 0)
    return failWrap("inspect model path", Error::fromErrno("stat", *path, errno));
  if (!S_ISREG(st.st_mode)) return fail("model path must be a regular file");
  if (!base::equalFoldASCII(extensionOf(*path), ".gguf"))
    return fail("managed backend currently supports only GGUF files");
  return *path;
}

// The order of the pairs matters because the first match at a position wins. With HOME=/home/u,
// the model /home/u/m/a.gguf becomes "a.gguf"; if the home directory came first it would become
// "~/m/a.gguf".
TextReplacer startupRedaction(const std::string& apiKey, const std::string& modelPath) {
  std::vector<std::pair<std::string, std::string>> pairs = {{apiKey, "[redacted]"},
                                                            {modelPath, base::baseName(modelPath)}};
  const char* home = std::getenv("HOME");
  // A home of "/" is left out, or every slash in a message would turn into "~".
  if (home != nullptr && *home != '\0' && std::string_view(home) != "/") pairs.emplace_back(home, "~");
  return TextReplacer(std::move(pairs));
}

// Copies the engine's error output into the capture until the stream ends or stop ends.
void copyOutput(int fd, StartupErrors& sink, const Context& stop) {
  char buf[4096];
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is looked at before the data, so a stop request ends the copy even when the pipe still
    // has bytes to read.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the end of the stream, reached when every writer has closed its end of the pipe.
    if (n <= 0) return;
    sink.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

// The ellipsis is added after the cut and is not counted in n.
std::string boundedStartupMessage(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return base::truncateUTF8(text, n) + "…";
}

TextReplacer::TextReplacer(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& pair : pairs) {
    // An empty search text would match everywhere without moving the scan forward, and replace
    // would never end.
    if (!pair.first.empty()) pairs_.push_back(std::move(pair));
  }
}

// Makes one pass from left to right. Inserted text is not scanned again, so one replacement can't
// trigger another.
std::string TextReplacer::replace(std::string_view text) const {
  if (pairs_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto match = std::find_if(pairs_.begin(), pairs_.end(),
                              [&](const auto& pair) { return text.substr(i).starts_with(pair.first); });
    if (match == pairs_.end()) {
      out.push_back(text[i++]);
      continue;
    }
    out += match->second;
    i += match->first.size();
  }
  return out;
}

// Joins chunks into lines, since a read may end in the middle of one. The part after the last
// newline stays in pending_ for the next call. Reports the full size even for bytes it drops.
size_t StartupErrors::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (finished_) return bytes.size();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    const std::string_view piece = rest.substr(0, newline);
    if (!discard_) {
      // With 4000 bytes pending, a piece of 100 makes 4100 and passes the limit: the pending text
      // is thrown away and discard_ skips the rest up to the next newline, where normal capture
      // resumes.
      if (pending_.size() + piece.size() > kPendingLineLimit) {
        pending_.clear();
        discard_ = true;
      } else {
        pending_.append(piece);
      }
    }
    if (newline == std::string_view::npos) break;
    if (!discard_) recordLocked(pending_);
    pending_.clear();
    discard_ = false;
    rest.remove_prefix(newline + 1);
  }
  return bytes.size();
}

void StartupErrors::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  pending_.clear();
}

// Forgets what was captured so far and changes the label for later progress lines. pending_ is
// kept, so a line that is half received at this moment is still completed.
void StartupErrors::restart() {
  std::lock_guard lock(mu_);
  lines_.clear();
  progress_.clear();
  progressLabel_ = "last messages: ";
}

void StartupErrors::record(std::string_view line) {
  std::lock_guard lock(mu_);
  recordLocked(line);
}

// Sorts one line into errors, progress or nothing; the caller must hold mu_. A line of at least
// three fields that starts with digits and dots is read as time, level, message: "0.01.234 E load
// failed" has level "E" and message "load failed". Otherwise the level is empty and the whole line
// is the message.
void StartupErrors::recordLocked(std::string_view line) {
  const std::vector<std::string_view> fields = fieldsOf(line);
  if (fields.empty()) return;
  std::string_view level;
  size_t first = 0;
  if (fields.size() >= 3 && isTimestamp(fields[0])) {
    level = fields[1];
    first = 2;
  }
  std::string message;
  for (size_t i = first; i < fields.size(); ++i) {
    if (i > first) message += ' ';
    message.append(fields[i]);
  }

  const bool progressPrefix = hasProgressPrefix(message);
  // Level "E" is enough by itself. A line without a level needs both a known beginning and a
  // failure word, so "llama_context: failed to allocate" counts, while a line with level "I" and
  // the same text goes to progress.
  const bool errorLine = level == "E" || (level.empty() &&
                                          (progressPrefix || base::hasPrefix(message, "terminate called ") ||
                                           base::hasPrefix(message, "what():")) &&
                                          mentionsFailure(message));
  if (errorLine) {
    // Redaction comes before the cut; the other way round, a key or path split at the limit would
    // no longer match and its first part would stay.
    std::string kept = boundedStartupMessage(redact_.replace(message), kErrorLineBytes);
    // The first three distinct errors are kept and later ones ignored. Progress works the other
    // way: the oldest line makes room, so the latest six remain.
    if (lines_.size() >= kMaxErrorLines || std::find(lines_.begin(), lines_.end(), kept) != lines_.end())
      return;
    lines_.push_back(std::move(kept));
    return;
  }
  if (progressPrefix && (level.empty() || level == "I" || level == "W")) {
    std::string kept = boundedStartupMessage(redact_.replace(message), kProgressLineBytes);
    // Only a repeat of the line just before is skipped; the same text may return after a different
    // one.
    if (!progress_.empty() && progress_.back() == kept) return;
    progress_.push_back(std::move(kept));
    if (progress_.size() > kMaxProgressLines) progress_.erase(progress_.begin());
  }
}

std::string StartupErrors::reason() {
  std::lock_guard lock(mu_);
  // Takes in an unfinished last line, because a dying process may not write its final newline. If
  // more of that line arrives later, it is handled as a line of its own.
  if (!pending_.empty()) {
    recordLocked(pending_);
    pending_.clear();
  }
  std::vector<std::string> items = lines_;
  if (!progress_.empty()) items.push_back(progressLabel_ + base::join(progress_, " | "));
  return base::join(items, " | ");
}

Result<std::vector<std::string>> managedBackendArguments(const ManagedBackendOptions& options,
                                                         const std::string& modelPath, uint16_t port) {
  // The log prefix and timestamps give lines the time and level fields that recordLocked looks
  // for, and with colors off no escape codes get in their way.
  std::vector<std::string> args = {
      "--model",          modelPath,         "--host", "127.0.0.1",    "--port", std::to_string(port),
      "--no-webui",       "--log-verbosity", "3",      "--log-colors", "off",    "--log-prefix",
      "--log-timestamps", "--jinja"};
  // The API key goes in the environment (kLlamaAPIKeyVariable), not here.
  auto add = [&args](std::string_view flag, const std::string& value) {
    args.emplace_back(flag);
    args.push_back(value);
  };
  if (!options.Alias.empty()) add("--alias", options.Alias);
  if (options.ContextSize > 0) add("--ctx-size", std::to_string(options.ContextSize));
  if (options.Parallel > 0) add("--parallel", std::to_string(options.Parallel));
  if (!options.LaunchArguments.empty()) {
    // The caller's extra arguments are checked before they are added, and a refusal ends the call
    // with no argument list.
    TOVREL_TRYV(validateProfileLaunchArguments(options.LaunchArguments));
    args.insert(args.end(), options.LaunchArguments.begin(), options.LaunchArguments.end());
  }
  // A separate flag marks this as set, so a layer count of 0 can be passed on; for the sizes, 0
  // means leave the engine's default.
  if (options.GPULayersSet) add("--n-gpu-layers", std::to_string(options.GPULayers));
  if (!options.Device.empty()) add("--device", options.Device);
  if (options.BatchSize > 0) add("--batch-size", std::to_string(options.BatchSize));
  if (options.UBatchSize > 0) add("--ubatch-size", std::to_string(options.UBatchSize));
  if (options.DisableMMap) args.emplace_back("--no-mmap");
  return args;
}

Result<uint16_t> availablePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failWrap("reserve local backend port", Error::fromErrno("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The socket closes on
  // return, leaving the port for the engine to bind.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    return failWrap("reserve local backend port", Error::fromErrno("listen tcp", "127.0.0.1:0", errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return failWrap("reserve local backend port", Error::fromErrno("getsockname", "", errno));
  }
  return ntohs(addr.sin_port);
}

// Three contexts serve as one-shot events that can be waited on or polled: the process is reaped,
// the copier should stop, the copier has ended.
Backend::Backend() {
  std::tie(done_, raiseDone_) = Context::withCancel(Context::background());
  std::tie(copierStop_, stopCopier_) = Context::withCancel(Context::background());
  std::tie(copierDone_, raiseCopierDone_) = Context::withCancel(Context::background());
}

Backend::~Backend() {
  // The callback uses this object, so it is removed before anything else is torn down. Joining
  // waiter_ is enough for both threads, because waitTask joins copier_.
  killOnContextEnd_.reset();
  if (process_ && !done_.done()) process_->kill();
  if (waiter_.joinable()) waiter_.join();
  base::secureZero(APIKey);
}

// Takes over the process. The pid and the pipe are taken before the move, and process_ is filled
// before the callback is registered, since the callback dereferences it. The callback stays until
// destruction, so ctx governs the engine's whole life and not just its startup.
Status Backend::startTasks(base::Process process, const Context& ctx) {
  pid_ = process.pid();
  stderr_ = std::move(process.stderrPipe());
  process_.emplace(std::move(process));
  killOnContextEnd_ = ctx.onDone([this] { process_->kill(); });
  try {
    // The copier must be started before the waiter, which joins it. Both threads hold a bare
    // pointer to this object.
    copier_ = std::thread([this] {
      copyOutput(stderr_.get(), *startup_, copierStop_);
      raiseCopierDone_();
    });
    waiter_ = std::thread([this] { waitTask(); });
  } catch (const std::system_error& e) {
    // Without its threads the process is ended and reaped here.
    process_->kill();
    (void)process_->wait(Context::background());
    stopCopier_();
    if (copier_.joinable()) copier_.join();
    raiseDone_();
    return fail(std::string("start llama-server: ") + e.what());
  }
  return {};
}

void Backend::waitTask() {
  auto status = process_->wait(Context::background());
  if (logger_) {
    logger_->info("engine exited",
                  {{"pid", pid_}, {"status", status ? status->describe() : status.error().text()}});
  }
  // The copier gets a limited time to drain what is left in the pipe. The stream may stay open
  // after the exit if a child of the engine inherited it, so the copier is then told to stop.
  if (!copierDone_.waitFor(kBackendOutputCloseWait)) stopCopier_();
  copier_.join();
  {
    std::lock_guard lock(waitMu_);
    if (!status) {
      waitErr_ = status.error();
    } else if (!status->success()) {
      waitErr_ = Error(status->describe());
    }
  }
  // Raised after the error is stored and the copier joined; raised earlier, a waiter could report
  // an exit without its cause.
  raiseDone_();
}

// Empty while the process runs and also after a successful exit, which is why callers supply
// "process exited" as the fallback.
std::optional<Error> Backend::waitErr() const {
  std::lock_guard lock(waitMu_);
  return waitErr_;
}

Error Backend::exitedWhileServing() {
  const Error exited = waitErr().value_or(Error("process exited"));
  std::string text = "llama-server exited while serving: " + exited.text();
  if (std::string reason = startup_->reason(); !reason.empty()) text += ": " + reason;
  return Error::wrapWithText(std::move(text), exited);
}

// Does nothing if no process was started. Concurrent callers block in call_once until the first
// has finished, and all get the same result.
Status Backend::Stop() {
  if (!process_) return {};
  std::call_once(stopOnce_, [this] { stopErr_ = stopOnce(); });
  return stopErr_;
}

Status Backend::stopOnce() {
  if (done_.done()) return {};
  process_->signal(SIGINT);
  // SIGINT gives the engine kBackendStopGrace to finish by itself. After a kill the wait has no
  // limit, since done_ follows once the process is reaped.
  if (done_.waitFor(kBackendStopGrace)) return {};
  process_->kill();  // a process that is gone already is no error
  done_.wait();
  return {};
}

Status Backend::waitHealthy(const Context& ctx, std::chrono::milliseconds limit) {
  auto [healthCtx, cancel] = Context::withTimeout(ctx, limit);
  std::string root = BaseURL;
  if (base::hasSuffix(root, "/v1")) root.resize(root.size() - 3);
  const std::string healthURL = root + "/health";
  auto client = loopbackHTTPClient(kBackendHealthRequestTimeout);

  std::string last = "the local engine has not answered a health check";
  auto nextCheck = base::Clock::now();
  for (;;) {
    long status = 0;
    base::HttpRequest request;
    request.url = healthURL;
    request.onResponse = [&status](long s, const base::HttpHeaders&) -> Status {
      status = s;
      return {};
    };
    request.onBody = [](std::string_view) -> Status { return {}; };
    auto response = client->perform(healthCtx, request);
    if (response) {
      if (response->status == 200) {
        cancel();
        return {};
      }
      last = "last health check returned HTTP " + std::to_string(response->status);
      // The server answers 503 while the model loads, so this is a normal state and polling goes
      // on.
      if (response->status == 503) last += " (the engine is still loading the model)";
    } else if (!healthCtx.done()) {
      // Once the wait itself has ended, the request's error would only say so; the earlier text is
      // kept because it tells more.
      last = "last health check: " + response.error().text();
    }

    // Checks are due on a fixed schedule, not counted from the last answer. With an interval of
    // 100 ms, a request that took 30 ms is followed by a pause of 70 ms, and one that overran the
    // interval by no pause.
    nextCheck += healthInterval_;
    for (;;) {
      if (healthCtx.done() || done_.done()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - base::Clock::now());
      // The cast drops fractions, so the poll below adds 1 ms to avoid waking early: 5.7 ms left
      // gives 5, then a wait of 6. An interrupted poll comes back here and the time left is worked
      // out again.
      if (left.count() <= 0) break;
      struct pollfd fds[2] = {{healthCtx.fd(), POLLIN, 0}, {done_.fd(), POLLIN, 0}};
      (void)::poll(fds, 2, static_cast<int>(left.count()) + 1);
    }

    // Tested before done_ because the end of ctx also kills the engine. Both can be set by now,
    // and the context is then the cause to report.
    if (healthCtx.done()) {
      const Error ended = healthCtx.errOrCanceled();
      cancel();
      std::string text = "wait for llama-server health: " + ended.text() + ": " + last;
      if (std::string reason = startup_->reason(); !reason.empty()) text += ": " + reason;
      return fail(Error::wrapWithText(std::move(text), ended));
    }
    if (done_.done()) {
      cancel();
      const Error exited = waitErr().value_or(Error("process exited"));
      std::string text = "llama-server exited before healthy: " + exited.text();
      if (std::string reason = startup_->reason(); !reason.empty()) text += ": " + reason;
      return fail(Error::wrapWithText(std::move(text), exited));
    }
  }
}

// Returns only a backend that has answered with 200; on a failure after the start, the process is
// ended before the error goes back.
Result<std::shared_ptr<Backend>> StartManagedBackend(const Context& ctx,
                                                     const ManagedBackendOptions& options) {
  const std::string executable = options.LlamaServer.empty() ? "llama-server" : options.LlamaServer;
  const BackendExecutable exe =
      TOVREL_TRY(inspectBackendExecutable(executable, options.ExecutableSHA256, options.Environment, ctx));
  const std::string modelPath = TOVREL_TRY(checkModelPath(options.ModelPath));
  const uint16_t port = TOVREL_TRY(availablePort());
  std::string apiKey = TOVREL_TRY(randomSecret(kAPIKeyBytes));
  auto arguments = managedBackendArguments(options, modelPath, port);
  // Handled by hand instead of with TOVREL_TRY so that the key is wiped before returning.
  if (!arguments) {
    base::secureZero(apiKey);
    return fail(arguments.error());
  }

  base::ProcessSpec spec;
  spec.path = exe.Path;
  spec.argv = {exe.Path};
  spec.argv.insert(spec.argv.end(), arguments->begin(), arguments->end());
  spec.env = base::envWith(backendEnvironment(options.Environment), kLlamaAPIKeyVariable, apiKey);
  spec.stdinMode = base::Stdio::kNull;
  spec.stdoutMode = base::Stdio::kNull;
  spec.stderrMode = base::Stdio::kPipe;
  spec.newProcessGroup = false;  // whatever ends the agent's group ends the engine too
  spec.killWithParent = true;    // and so does the agent's own end, a crash included

  auto backend = std::make_shared<Backend>();
  // The redactor is ready before the process starts, so even the first line of output goes through
  // it.
  backend->startup_ = std::make_shared<StartupErrors>(startupRedaction(apiKey, modelPath));
  backend->healthInterval_ = options.HealthInterval;
  backend->logger_ = options.Logger;
  auto process = base::Process::start(spec);
  // The entry holding the key is wiped whether or not the start worked. A running child has its
  // own copy of the environment.
  for (std::string& entry : spec.env) {
    if (base::hasPrefix(entry, std::string(kLlamaAPIKeyVariable) + "=")) base::secureZero(entry);
  }
  if (!process) {
    base::secureZero(apiKey);
    return failWrap("start llama-server", process.error());
  }

  backend->BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  // From here the Backend owns the key, and its destructor wipes it, also when startTasks or the
  // health wait fails.
  backend->APIKey = std::move(apiKey);
  backend->RuntimeVersion = exe.Version;
  backend->ExecutableSHA256 = exe.SHA256;
  TOVREL_TRYV(backend->startTasks(std::move(*process), ctx));

  if (options.Logger) {
    options.Logger->info("managed backend starting", {{"pid", backend->pid()},
                                                      {"port", port},
                                                      {"model", base::baseName(modelPath)},
                                                      {"device", options.Device}});
  }

  if (auto healthy = backend->waitHealthy(ctx, options.HealthTimeout); !healthy) {
    (void)backend->Stop();
    return fail(healthy.error());
  }
  // Drops the loading messages, so a later exitedWhileServing reports what the engine wrote while
  // serving.
  backend->startup_->restart();
  return backend;
}

}  // namespace tovrel::provider
