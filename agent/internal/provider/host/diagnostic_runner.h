// The one way the diagnostics report runs outside programs and reads small system files: a
// program is looked up, run for a bounded time in the C locale with its two output streams in
// one capped capture, and its outcome rendered as report text; plus the line cuts and filters
// applied to what programs printed. Nothing here fails towards its caller: every failure becomes
// readable text. Every function is safe to call from several threads at once; each run has its
// own context, capture and result.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tovrel::provider {

inline constexpr size_t kDiagnosticOutputLimit = 65536;
inline constexpr std::chrono::seconds kDiagnosticCommandLimit{6};
// How long a run waits for the output pipe (and the program) after the program exited or its
// time ran out: a child process that keeps the pipe open cannot hold the run longer.
inline constexpr std::chrono::milliseconds kDiagnosticPipeGrace{500};
inline constexpr size_t kSmallFileLimit = 262144;
inline constexpr std::string_view kOutputShortenedMark = "[Output shortened.]";
inline constexpr std::string_view kCommandNotFoundText =
    "This check is unavailable: the command was not found.";

// The outcome of one program run.
struct DiagnosticResult {
  std::string command;             // the name exactly as the caller gave it, never the resolved path
  std::string output;              // standard output and error as kept, with the shortening mark
  std::optional<base::Error> err;  // why the run did not succeed

  // The text for the report: the trimmed output, then "\n(command: error)" when the run failed;
  // "No output." when that leaves nothing.
  std::string report() const;
};

// The capture of one run: keeps the first `limit` bytes written and notes that more came. Used by
// a single writer.
class DiagnosticOutput {
 public:
  explicit DiagnosticOutput(size_t limit = kDiagnosticOutputLimit) : limit_(limit) {}
  // Keeps what fits and always reports the whole length as written, so that the program runs
  // to its end after the cap is reached and never sees a failed write.
  size_t Write(std::string_view bytes);
  const std::string& buffer() const { return buffer_; }
  bool truncated() const { return truncated_; }
  // The kept bytes, with "\n[Output shortened.]" when the capture overflowed.
  std::string text() const;

 private:
  std::string buffer_;
  size_t limit_;
  bool truncated_ = false;
};

// The runner as a value: (context, program name, arguments) -> result.
using DiagnosticProbe = std::function<DiagnosticResult(const base::Context&, const std::string&,
                                                       const std::vector<std::string>&)>;

// Runs a program: a name without "/" is looked up on PATH, then (a bare name only) in /usr/sbin,
// /sbin, /usr/bin and /bin; a name with "/" is that very file. It runs with the arguments as
// given (never through a shell), standard input from /dev/null, the agent's environment with
// LANG and LC_ALL set to "C", in its own process group, for at most 6 seconds or until ctx ends
// (then the group is killed with SIGKILL). Not found: the not-found text and the lookup's
// failure, nothing started. An ended ctx: nothing started, the context's error. The context's
// error wins over the run's own once the time has run out.
DiagnosticResult runDiagnosticCommand(const base::Context& ctx, const std::string& name,
                                      const std::vector<std::string>& args);
// report() of runDiagnosticCommand.
std::string diagnosticCommand(const base::Context& ctx, const std::string& name,
                              const std::vector<std::string>& args);

// What one read of at most 262,144 bytes delivers; "" when the file cannot be opened.
std::string readSmallFile(const std::string& path);

// The first / last n lines of the text (trailing line feeds removed first; lines kept as they
// are, joined with "\n"); "" for an empty text.
std::string firstLines(std::string_view text, size_t n);
std::string lastLines(std::string_view text, size_t n);

// The lines that contain one of the (lower-case) words in their lower-case form, plus every
// warning, error and permission line and the shortening mark, in order, joined with "\n".
std::string matchingDiagnosticLines(std::string_view text, const std::vector<std::string>& words);

}  // namespace tovrel::provider
