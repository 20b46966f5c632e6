/*
 * Builds the diagnostics report as one growing string, section by section, and returns only its
 * redacted form. Programs run through the probe passed in, under one shared time budget, while
 * small files, folders and environment variables are read directly and do not depend on that
 * budget. The pieces return plain text for failures as well, so no step has to stop the report.
 * The order of the add calls is the order of the sections. Redaction has to come after the last of
 * them, since the pieces put raw values into the text.
 */
#include "agent/internal/provider/host/diagnostics_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/hardware.h"
#include "agent/internal/provider/host/redact.h"

namespace tovrel::provider {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// These three caps count lines, not bytes; the runner has already limited the bytes of each
// output.
constexpr size_t kVulkanSummaryLines = 70;
constexpr size_t kEngineDeviceLines = 25;
constexpr size_t kNvidiaVersionLines = 3;
constexpr long kEngineFolderSlashLimit = 3;  // folders down to four levels below backends

// An unset and an empty variable both give "", so callers need no null check and cannot tell the
// two apart.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// RFC 3339 with whole seconds, in UTC; an unset time as the zero time.
std::string wholeSeconds(const std::optional<SystemTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // Rounds down, so 05:46:40.7 is shown as 05:46:40.
  return base::formatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(*t), true);
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// One line per card. The name is quoted because it may hold spaces or quotes, which would blur the
// fields around it.
std::string cardLines(const HardwareInfo& hardware) {
  std::vector<std::string> lines;
  for (const GPUDevice& gpu : hardware.GPUs) {
    lines.push_back(gpu.Vendor + " vendor=" + gpu.VendorID + " device=" + gpu.DeviceID + " driver=" +
                    gpu.Driver + " name=" + base::quote(gpu.Name) + " vram=" + std::to_string(gpu.VRAMBytes));
  }
  return base::join(lines, "\n");
}

// The version file is absent without the NVIDIA kernel driver; it then adds nothing, and the line
// feed before it is trimmed with the section.
std::string nvidiaDriverSection(const DiagnosticResult& query) {
  return query.report() + "\n" +
         firstLines(readSmallFile("/proc/driver/nvidia/version"), kNvidiaVersionLines);
}

std::string graphicsLibraries(const base::Context& ctx, const DiagnosticProbe& probe) {
  DiagnosticResult r = probe(ctx, "ldconfig", {"-p"});
  // Only a successful listing is filtered. After a failure the whole output stays, since the
  // reason may stand in a line that the filter would drop.
  if (!r.err) {
    // The words are lower-case because the filter compares them with the lower-case form of each
    // line.
    r.output = matchingDiagnosticLines(
        r.output, {"libvulkan", "libglx_nvidia", "libnvidia-gl", "libnvidia-vulkan", "libegl_nvidia"});
  }
  return r.report();
}

// The choices are quoted so that an empty one shows as "" and not as a gap; the note is free text
// and runs to the end of its line.
std::string settingsAndState(const DiagnosticsInputs& in) {
  return "compute choice: " + base::quote(in.compute) + "\nengine: " + base::quote(in.engine) +
         " device: " + base::quote(in.engineDevice) + "\nnote: " + in.engineNote +
         "\ngraphics cards offered: " + diagnosticDeviceList(in.devices) +
         "\naccelerator: " + base::quote(in.accelerator);
}

std::string selectedModels(const std::vector<DiagnosticService>& services) {
  std::vector<std::string> lines;
  for (const DiagnosticService& s : services) {
    lines.push_back("source: " + s.sourceType + " model: " + base::quote(s.modelKey) +
                    " backend model: " + base::quote(s.backendModel) +
                    " context: " + std::to_string(s.contextSize) + " enabled: " + boolText(s.enabled));
  }
  return base::join(lines, "\n");
}

// Visits one folder and then its subfolders, appending to blocks in the order visited. rel is the
// folder's path below root, "" for root itself; it serves both as the label in the report and as
// the measure of depth.
void walkEngines(const base::Context& ctx, const std::string& root, const std::string& rel,
                 const DiagnosticProbe& probe, std::vector<std::string>& blocks) {
  const std::string dir = rel.empty() ? root : base::joinPath(root, rel);
  for (const std::string& name : sortedEntries(dir)) {
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    const std::string full = base::joinPath(root, relPath);
    struct stat st {};
    // lstat describes a link itself, not its target, so a link to a folder is not taken for a
    // folder below. This keeps the walk inside root and free of loops.
    if (::lstat(full.c_str(), &st) != 0) continue;  // an entry that cannot be looked at is passed over
    const bool folder = S_ISDIR(st.st_mode);
    // Depth is counted in slashes: "1/2/3/4" has three and is entered, "1/2/3/4/5" has four and is
    // skipped with everything beneath it.
    if (folder && std::count(relPath.begin(), relPath.end(), '/') > kEngineFolderSlashLimit) continue;
    // The label is the folder that holds the program: "a-cpu/build" for a-cpu/build/llama-server,
    // and "." for one directly in backends. report() turns a failed run into text, so an engine
    // that cannot start still gets its block.
    if (name == "llama-server") {
      // The program runs as its own path, never through a shell, whatever its folder is called.
      blocks.push_back("[" + (rel.empty() ? std::string(".") : rel) + "]\n" +
                       firstLines(probe(ctx, full, {"--list-devices"}).report(), kEngineDeviceLines));
    }
    if (folder) walkEngines(ctx, root, relPath, probe, blocks);
  }
}

}  // namespace

std::string diagnosticSectionText(const DiagnosticSection& section) {
  // Trimming comes before the emptiness check, so a body of blanks or line feeds also becomes
  // "(nothing)".
  std::string body = base::trimSpace(section.body);
  if (body.empty()) body = "(nothing)";
  return "== " + section.title + " ==\n" + body + "\n\n";
}

// The fields are separated by single spaces without quotes; an empty problem leaves the space
// before the brace, as in "{intel Intel graphics 0 }". No devices give "[]".
std::string diagnosticDeviceList(const std::vector<DiagnosticDevice>& devices) {
  std::vector<std::string> entries;
  for (const DiagnosticDevice& d : devices) {
    entries.push_back("{" + d.key + " " + d.name + " " + std::to_string(d.memoryBytes) + " " + d.problem +
                      "}");
  }
  return "[" + base::join(entries, " ") + "]";
}

// The PRETTY_NAME of /etc/os-release, the kernel's name and release, and the desktop session.
std::string systemDescription(const base::Context& ctx, const DiagnosticProbe& probe) {
  std::vector<std::string> lines;
  for (const std::string& line : base::split(readSmallFile("/etc/os-release"), "\n")) {
    if (base::hasPrefix(line, "PRETTY_NAME=")) {
      // "PRETTY_NAME=" is 12 characters long; the quotes around the value are then stripped from
      // both ends, so PRETTY_NAME="X" gives X.
      lines.push_back(base::trimLeft(base::trimRight(line.substr(12), "\""), "\""));
    }
  }
  lines.push_back(probe(ctx, "uname", {"-sr"}).report());
  lines.push_back("session: " + envValue("XDG_SESSION_TYPE") +
                  " desktop: " + envValue("XDG_CURRENT_DESKTOP"));
  return base::join(lines, "\n");
}

// One line per Vulkan driver file (*.json) in the system and user driver folders, with the
// library it names.
std::string vulkanDrivers() {
  const std::string home = envValue("HOME");
  // The order of the folders is the order of the lines; names are sorted only within a folder.
  // Without HOME the user folders become relative paths, looked up from the working directory.
  const std::vector<std::string> folders = {
      "/usr/share/vulkan/icd.d",
      "/etc/vulkan/icd.d",
      "/usr/local/share/vulkan/icd.d",
      home.empty() ? std::string(".config/vulkan/icd.d") : base::joinPath(home, ".config/vulkan/icd.d"),
      home.empty() ? std::string(".local/share/vulkan/icd.d")
                   : base::joinPath(home, ".local/share/vulkan/icd.d"),
  };
  std::vector<std::string> lines;
  for (const std::string& folder : folders) {
    for (const std::string& name : sortedEntries(folder)) {
      // The suffix is compared with its case, so "skip.JSON" is passed over.
      if (!base::hasSuffix(name, ".json")) continue;
      const std::string path = base::joinPath(folder, name);
      // A file that names no library still gets its line, which then ends after the two spaces.
      lines.push_back(path + "  " + icdLibrary(path));
    }
  }
  return lines.empty() ? "no Vulkan driver files found" : base::join(lines, "\n");
}

// "-> " and the driver file's library_path value, taken literally, with " (missing)" for a path
// that does not exist; "" when the file names none.
std::string icdLibrary(const std::string& path) {
  const std::string text = readSmallFile(path);
  constexpr std::string_view key = "\"library_path\"";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  // The search starts behind the key's own closing quote, so the next quote opens the value,
  // whatever spaces surround the colon. In {"library_path": "libx.so"} it finds the quote before
  // libx.so.
  const size_t open = text.find('"', at + key.size());
  if (open == std::string::npos) return "";
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return "";
  const std::string value = text.substr(open + 1, close - open - 1);
  std::string out = "-> " + value;
  struct stat st {};
  // Only a value with a slash is looked up as a file. A bare name such as libvulkan_x.so.1 is
  // resolved by the dynamic loader's search, so its absence from the working directory would prove
  // nothing.
  if (value.find('/') != std::string::npos && ::stat(value.c_str(), &st) != 0) out += " (missing)";
  return out;
}

// The graphics-related variables that are set, one "NAME=value" line each.
std::string diagnosticEnvironment() {
  static const char* const kNames[] = {"VK_ICD_FILENAMES",
                                       "VK_DRIVER_FILES",
                                       "VK_LOADER_DEBUG",
                                       "__NV_PRIME_RENDER_OFFLOAD",
                                       "__VK_LAYER_NV_optimus",
                                       "DRI_PRIME",
                                       "LD_LIBRARY_PATH",
                                       "GGML_VK_VISIBLE_DEVICES",
                                       "GGML_VK_DISABLE_HOST_VISIBLE_VIDMEM",
                                       "WEBKIT_DISABLE_DMABUF_RENDERER"};
  std::vector<std::string> lines;
  for (const char* name : kNames) {
    const std::string value = envValue(name);
    // A variable that is set but empty is left out like an unset one. Values go in whole here;
    // redaction happens on the finished report.
    if (!value.empty()) lines.push_back(std::string(name) + "=" + value);
  }
  return base::join(lines, "\n");
}

// Every llama-server under backends (lexical walk, links not followed, folders down to four
// levels below), each with the first lines of what it says about its devices.
std::string engineDevices(const base::Context& ctx, const std::string& stateDirectory,
                          const DiagnosticProbe& probe) {
  const std::string root = base::joinPath(stateDirectory, "backends");
  std::vector<std::string> blocks;
  struct stat st {};
  // A missing backends folder, or one that is only a link, is not walked and gives the same text
  // as a folder without engines.
  if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walkEngines(ctx, root, "", probe, blocks);
  return blocks.empty() ? "no engine has been downloaded yet" : base::join(blocks, "\n");
}

// The last 60 lines among the last 65,536 bytes of the log, without a cut first line.
std::string readDiagnosticLogTail(const std::string& path) {
  const std::string failure = "The app's log could not be read: ";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure + base::Error::fromErrno("open", path, errno).text();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure + base::Error::fromErrno("stat", path, errno).text();
  const off_t size = st.st_size;
  // Where reading starts: a log of 70000 bytes is read from byte 4464, one of up to 65536 bytes
  // from its beginning.
  const off_t from = size <= static_cast<off_t>(kDiagnosticLogTailBytes)
                         ? 0
                         : size - static_cast<off_t>(kDiagnosticLogTailBytes);
  if (::lseek(fd.get(), from, SEEK_SET) < 0)
    return failure + base::Error::fromErrno("seek", path, errno).text();
  // The buffer has a fixed size, so a log that grows while it is read cannot deliver more than the
  // limit.
  std::string text(kDiagnosticLogTailBytes, '\0');
  size_t got = 0;
  // One read may deliver less than asked for, so the loop goes on until the buffer is full or the
  // file ends, and repeats a read that a signal interrupted.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure + base::Error::fromErrno("read", path, errno).text();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unused zero bytes, which would otherwise end up in the report.
  text.resize(got);
  // After a jump into the file the first line is probably incomplete and is removed. Text without
  // any line feed is one long line and is kept, because removing it would leave nothing.
  if (from != 0) {
    if (const size_t nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return lastLines(text, kDiagnosticLogTailLines);
}

std::string diagnosticsReport(const base::Context& ctx, const DiagnosticsInputs& in,
                              const std::function<std::string()>& nodeToken, const DiagnosticProbe& probe) {
  // Derived from ctx, so whichever ends first applies. Once it has ended, the runner starts no
  // further program and returns the context's error as text, while the sections read from files
  // are still filled.
  auto [rctx, cancel] = base::Context::withTimeout(ctx, kDiagnosticsBudget);
  std::string report;
  // Formats and appends at once; calling it in a different order changes the report.
  auto add = [&report](std::string title, std::string body) {
    report += diagnosticSectionText({std::move(title), std::move(body)});
  };

  add("App", "version " + in.version + "\nlinux/amd64\ntime " + wholeSeconds(in.now));
  add("System", systemDescription(rctx, probe));
  add("Graphics cards the system lists", cardLines(in.hardware));

  // The NVIDIA query needs no check's result, so it runs beside the nine checks; its result
  // serves both its own section and the checks' summary.
  std::vector<DriverCheck> checks = driverCheckTable();
  DiagnosticResult query;
  // query is captured by reference and read right after this call, so the callback must have
  // finished by the time runDriverChecks returns.
  runDriverChecks(rctx, checks, probe, [&] {
    query = probe(rctx, "nvidia-smi",
                  {"--query-gpu=name,driver_version,temperature.gpu,memory.total", "--format=csv"});
  });
  add("NVIDIA driver", nvidiaDriverSection(query));
  for (DiagnosticSection& s : driverCheckSections(rctx, in.hardware, query, checks, probe)) {
    add(std::move(s.title), std::move(s.body));
  }

  add("Vulkan drivers installed", vulkanDrivers());
  add("Vulkan summary", firstLines(probe(rctx, "vulkaninfo", {"--summary"}).report(), kVulkanSummaryLines));
  add("Graphics libraries", graphicsLibraries(rctx, probe));
  add("Environment", diagnosticEnvironment());
  add("Engines on this computer", engineDevices(rctx, in.stateDirectory, probe));
  add("Settings and state", settingsAndState(in));
  add("Selected model", selectedModels(in.services));
  // The engine test and the latest error are left out with their titles when absent, unlike the
  // other sections, which show "(nothing)".
  if (in.engineTest) {
    const DiagnosticEngineTest& t = *in.engineTest;
    add("Small engine test", wholeSeconds(t.at) + "\n" + t.phase + "\nengine: " + t.engine +
                                 " device: " + t.device + "\n" + t.message);
  }
  if (in.lastError) {
    add("Latest app error",
        wholeSeconds(in.lastError->at) + "\n" + in.lastError->code + ": " + in.lastError->message);
  }
  add("End of the Agent's log", readDiagnosticLogTail(base::joinPath(in.stateDirectory, "agent.log")));

  // The token is fetched only now, so it is held in memory for the redaction alone and not while
  // programs run. A null nodeToken gives an empty literal.
  std::vector<std::string> literals = {nodeToken ? nodeToken() : std::string()};
  std::string redacted = redactDiagnostic(report, literals);
  // Both strings are inputs of the redaction and can be overwritten only after it. report still
  // holds the text from before redaction.
  base::secureZero(literals[0]);
  base::secureZero(report);
  cancel();
  return redacted;
}

}  // namespace tovrel::provider
