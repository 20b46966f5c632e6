#include "agent/internal/provider/host/diagnostic_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/engine_environment.h"

namespace tovrel::provider {

namespace {

using Clock = base::Clock;

constexpr const char* kFallbackFolders[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
constexpr std::string_view kControlTokenVariable = "TOVREL_PROVIDER_CONTROL_TOKEN";

// Why the first lookup of name found nothing, in one sentence.
base::Error lookupFailure(const std::string& name) {
  const std::string prefix = "exec: " + base::quote(name);
  if (name.find('/') == std::string::npos)
    return base::Error(prefix + ": executable file not found in $PATH");
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0)
    return base::Error::wrap(prefix, base::Error::fromErrno("stat", name, errno));
  return base::Error(prefix + ": not an executable file");
}

std::optional<std::string> findDiagnosticProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (auto found = base::lookPath(name, path != nullptr ? path : "")) return found;
  if (name.empty() || base::baseName(name) != name) return std::nullopt;
  for (const char* folder : kFallbackFolders) {
    if (auto found = base::lookPath(base::joinPath(folder, name), "")) return found;
  }
  return std::nullopt;
}

// The agent's environment in its order without LC_ALL, LANG, the control token and a blank
// engine thread count (the report also runs the engine), then LANG=C and LC_ALL=C.
std::vector<std::string> diagnosticEnvironmentEntries() {
  std::vector<std::string> env = engineInheritedEnvironment(base::currentEnvironment());
  for (std::string_view key : {std::string_view("LC_ALL"), std::string_view("LANG"), kControlTokenVariable}) {
    env = base::envWithout(std::move(env), key);
  }
  env.push_back("LANG=C");
  env.push_back("LC_ALL=C");
  return env;
}

int millisUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// A child that outlived its kill and the grace: reaped on a thread of its own so that no zombie
// is left and the run can return now.
void reapLater(base::Process process) {
  try {
    std::thread([p = std::move(process)]() mutable { (void)p.wait(base::Context::background()); }).detach();
  } catch (...) {
    // No thread to be had: the child stays a zombie until the agent ends.
  }
}

// Reads the shared pipe into out until it closes, or until the grace after the program's exit
// or the end of ctx (which kills the group) has passed. Returns the exit status, or nullopt when
// the program could not be reaped in time.
std::optional<base::ExitStatus> superviseRun(base::Process& p, const base::Context& ctx,
                                             DiagnosticOutput& out) {
  base::UniqueFd pipe = std::move(p.stdoutPipe());
  std::optional<Clock::time_point> graceEnd;
  bool killed = false;
  auto beginGrace = [&](bool kill) {
    if (kill && !killed) {
      p.kill();
      killed = true;
    }
    if (!graceEnd) graceEnd = Clock::now() + kDiagnosticPipeGrace;
  };
  char buf[16384];
  while (pipe) {
    if (ctx.done()) beginGrace(true);
    if (!graceEnd && p.tryWait()) beginGrace(false);
    int timeout = -1;
    if (graceEnd) {
      timeout = millisUntil(*graceEnd);
      if (Clock::now() >= *graceEnd) break;
    } else if (p.exitFd() < 0) {
      timeout = 20;  // no pidfd: look at the child now and then
    }
    struct pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {pipe.get(), POLLIN, 0};
    if (!graceEnd) {
      fds[n++] = {ctx.fd(), POLLIN, 0};
      if (p.exitFd() >= 0) fds[n++] = {p.exitFd(), POLLIN, 0};
    }
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents == 0) continue;
    const ssize_t r = ::read(pipe.get(), buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    out.Write(std::string_view(buf, static_cast<size_t>(r)));
  }
  pipe.reset();

  for (;;) {
    if (auto st = p.tryWait()) return st;
    if (!graceEnd) {
      // The pipe closed while the program still runs: wait for its end or its time.
      if (auto st = p.wait(ctx)) return *st;
      beginGrace(true);
      continue;
    }
    auto [grace, cancel] = base::Context::withDeadline(base::Context::background(), *graceEnd);
    auto st = p.wait(grace);
    cancel();
    if (st) return *st;
    p.kill();
    reapLater(std::move(p));
    return std::nullopt;
  }
}

}  // namespace

size_t DiagnosticOutput::Write(std::string_view bytes) {
  const size_t room = limit_ - std::min(limit_, buffer_.size());
  if (bytes.size() > room) {
    buffer_.append(bytes.substr(0, room));
    truncated_ = true;
  } else {
    buffer_.append(bytes);
  }
  return bytes.size();
}

std::string DiagnosticOutput::text() const {
  if (!truncated_) return buffer_;
  return buffer_ + "\n" + std::string(kOutputShortenedMark);
}

std::string DiagnosticResult::report() const {
  std::string text = base::trimSpace(output);
  if (err) text += "\n(" + command + ": " + err->text() + ")";
  text = base::trimSpace(text);
  return text.empty() ? "No output." : text;
}

DiagnosticResult runDiagnosticCommand(const base::Context& ctx, const std::string& name,
                                      const std::vector<std::string>& args) {
  DiagnosticResult result{name, "", std::nullopt};
  const std::optional<std::string> program = findDiagnosticProgram(name);
  if (!program) {
    result.output = std::string(kCommandNotFoundText);
    result.err = lookupFailure(name);
    return result;
  }
  if (ctx.done()) {
    result.err = ctx.errOrCanceled();
    return result;
  }
  auto [limited, cancel] = base::Context::withTimeout(ctx, kDiagnosticCommandLimit);

  base::ProcessSpec spec;
  spec.path = *program;
  spec.argv.push_back(name);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = diagnosticEnvironmentEntries();
  spec.stdinMode = base::Stdio::kNull;
  spec.stdoutMode = base::Stdio::kPipe;
  spec.stderrMode = base::Stdio::kStdout;
  spec.newProcessGroup = true;  // a kill at the end of the time also ends what the program started

  DiagnosticOutput out;
  std::optional<base::ExitStatus> status;
  if (auto started = base::Process::start(spec)) {
    status = superviseRun(*started, limited, out);
  } else {
    result.err = started.error();
  }
  result.output = out.text();
  if (limited.done()) {
    result.err = limited.errOrCanceled();
  } else if (!result.err && status && !status->success()) {
    result.err = base::Error(status->describe());
  }
  cancel();
  return result;
}

std::string diagnosticCommand(const base::Context& ctx, const std::string& name,
                              const std::vector<std::string>& args) {
  return runDiagnosticCommand(ctx, name, args).report();
}

std::string readSmallFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string buf(kSmallFileLimit, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

namespace {
std::vector<std::string> linesOf(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  return base::split(text, "\n");
}
}  // namespace

std::string firstLines(std::string_view text, size_t n) {
  std::vector<std::string> lines = linesOf(text);
  if (lines.size() > n) lines.resize(n);
  return base::join(lines, "\n");
}

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines = linesOf(text);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return base::join(lines, "\n");
}

std::string matchingDiagnosticLines(std::string_view text, const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (const std::string& line : base::split(text, "\n")) {
    const std::string lower = base::toLowerASCII(line);
    bool keep = lower.find("warning:") != std::string::npos || lower.find(": error:") != std::string::npos ||
                lower.find("permission denied") != std::string::npos ||
                lower.find("operation not permitted") != std::string::npos ||
                base::hasPrefix(lower, "ldconfig:") || line.find(kOutputShortenedMark) != std::string::npos;
    for (size_t i = 0; !keep && i < words.size(); ++i) keep = lower.find(words[i]) != std::string::npos;
    if (keep) kept.push_back(line);
  }
  return base::join(kept, "\n");
}

}  // namespace tovrel::provider
