/*
 * Runs a fixed list of Linux command-line programs through a caller-supplied probe and turns their
 * results into titled report text about the graphics driver. linuxDriverDiagnostics ties the steps
 * together: it builds the table, has the programs run on parallel threads, and formats the
 * sections once those threads are joined. Formatting finds results by position, so the table,
 * CheckIndex and the section order must agree. The summary comes first and draws on the separate
 * nvidia-smi query plus the modinfo and mokutil results. A program that fails still gets its
 * section, with the error in it.
 */
#include "agent/internal/provider/host/driver_checks.h"

#include <memory>
#include <system_error>
#include <thread>

#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {

// Starts with a newline so that the sentence gets its own line when it is appended to the report
// text.
constexpr std::string_view kDkmsSentence =
    "\nPrebuilt kernel modules do not appear in DKMS. An empty list alone does not mean that the driver is "
    "missing.";
constexpr std::string_view kPackageSentence =
    "\nii means installed. A driver package being installed does not confirm that its kernel module is "
    "loaded.";
constexpr std::string_view kKernelLogFallbackHeading = "\n\nAlternative kernel log (dmesg):\n";
constexpr size_t kKernelLogFallbackLines = 20;
// What journalctl looks for in the kernel's messages.
constexpr char kKernelLogGrep[] =
    "--grep=NVRM|nvidia|nouveau|module verification|secure boot|lockdown|key was rejected|required key|"
    "unavailable key|unsigned module";

// The trailing space in "xe " ties the match to a name that ends there, as in lsmod's padded first
// column; a bare "xe" could match inside longer names.
const std::vector<std::string>& moduleWords() {
  static const std::vector<std::string> words = {"nvidia", "nouveau", "i915", "xe ", "amdgpu"};
  return words;
}

const std::vector<std::string>& modinfoWords() {
  static const std::vector<std::string> words = {
      "filename:", "version:", "license:", "firmware:", "vermagic:",
      "signer:",   "sig_id:",  "depends:", "name:"};
  return words;
}

// The same ten terms as kKernelLogGrep, so the dmesg fallback selects by what journalctl was asked
// for. Change both together.
const std::vector<std::string>& kernelLogWords() {
  static const std::vector<std::string> words = {
      "nvidia",           "nvrm",         "nouveau",         "module verification", "secure boot", "lockdown",
      "key was rejected", "required key", "unavailable key", "unsigned module"};
  return words;
}

// Positions in driverCheckTable, which nothing compares at compile time: kNvidiaModule is 3 and
// must stay the modinfo row. Inserting or moving a row there needs the same change here, or
// filters and sentences land on the wrong section.
enum CheckIndex {
  kKernel,
  kControllers,
  kModules,
  kNvidiaModule,
  kSecureBoot,
  kDkms,
  kPackages,
  kMemory,
  kJournal
};

std::string lower(std::string_view s) { return base::toLowerASCII(s); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The last {} of each row is the empty result that runDriverChecks overwrites. The dpkg-query
// format prints the status letters that kPackageSentence explains, and dpkg-query matches the
// package patterns itself.
std::vector<DriverCheck> driverCheckTable() {
  return {
      {"Running Linux kernel", "uname", {"-r"}, {}},
      {"Display controllers and their drivers", "lspci", {"-nnk"}, {}},
      {"Loaded graphics kernel modules", "lsmod", {}, {}},
      {"NVIDIA module for the running kernel", "modinfo", {"nvidia"}, {}},
      {"Secure Boot", "mokutil", {"--sb-state"}, {}},
      {"DKMS driver builds", "dkms", {"status"}, {}},
      {"NVIDIA and kernel-header packages",
       "dpkg-query",
       {"-W", "-f=${db:Status-Abbrev} ${binary:Package} ${Version}\n", "nvidia-*", "libnvidia-*",
        "linux-modules-nvidia-*", "linux-headers-*"},
       {}},
      {"NVIDIA memory and BAR1", "nvidia-smi", {"-q", "-d", "MEMORY"}, {}},
      {"Kernel messages about the driver",
       "journalctl",
       {"-k", "--boot", "--no-pager", "--output=short-iso", "--no-hostname", "--case-sensitive=no",
        kKernelLogGrep, "--lines=30"},
       {}},
  };
}

void runDriverChecks(const base::Context& ctx, std::vector<DriverCheck>& checks, const DiagnosticProbe& probe,
                     const std::function<void()>& alongside) {
  std::vector<std::thread> tasks;
  tasks.reserve(checks.size());
  for (DriverCheck& check : checks) {
    // Refers to the vector's own element, so checks must not be resized before the joins below.
    // The one probe object is called from several threads at once.
    auto run = [&ctx, &probe, &check] { check.result = probe(ctx, check.command, check.args); };
    try {
      // The thread gets a copy of the lambda, so run can still be called in the catch. A failed
      // start adds no element, which leaves only started threads to join.
      tasks.emplace_back(run);
    } catch (const std::system_error&) {
      run();  // no thread to be had: this check runs here, the others go on
    }
  }
  if (alongside) alongside();
  // Joining also makes the results written by the threads visible to the caller, which may read
  // them without a lock from here on.
  for (std::thread& t : tasks) t.join();
}

std::vector<DiagnosticSection> driverCheckSections(const base::Context& ctx, const HardwareInfo& hardware,
                                                   const DiagnosticResult& nvidiaQuery,
                                                   const std::vector<DriverCheck>& checks,
                                                   const DiagnosticProbe& probe) {
  std::vector<DiagnosticSection> sections;
  // Indexes without a bounds check: checks must hold at least the table's first five rows, already
  // run.
  sections.push_back({std::string(kDriverSummaryTitle),
                      nvidiaDiagnosticSummary(hardware, nvidiaQuery, checks[kNvidiaModule].result,
                                              checks[kSecureBoot].result)});
  for (size_t i = 0; i < checks.size(); ++i) {
    const DriverCheck& check = checks[i];
    DiagnosticResult shown = check.result;
    // Errors and shortened outputs skip the filters. displayControllerLines, for one, would drop a
    // mark standing on its own unindented line, and a cut listing would then look complete.
    if (!shown.err && !contains(shown.output, kOutputShortenedMark)) {
      if (i == kModules) shown.output = matchingDiagnosticLines(shown.output, moduleWords());
      if (i == kNvidiaModule) shown.output = matchingDiagnosticLines(shown.output, modinfoWords());
      if (i == kControllers) shown.output = displayControllerLines(shown.output);
    }
    std::string body = shown.report();
    if (i == kDkms) body += kDkmsSentence;
    if (i == kPackages) body += kPackageSentence;
    // journalctl can succeed and still have nothing to show, so its placeholder line counts like a
    // failure. This is the one program started during formatting, and it runs on the calling
    // thread.
    if (i == kJournal && (check.result.err || contains(check.result.output, "-- No entries --"))) {
      DiagnosticResult fallback = probe(ctx, "dmesg", {"--color=never"});
      if (!fallback.err) {
        // Filter first, then cut: when every second one of 60 lines matches, this keeps 20
        // matches, while cutting first would leave about 10.
        fallback.output =
            lastLines(matchingDiagnosticLines(fallback.output, kernelLogWords()), kKernelLogFallbackLines);
      }
      body += kKernelLogFallbackHeading;
      body += fallback.report();
    }
    sections.push_back({check.title, std::move(body)});
  }
  return sections;
}

std::vector<DiagnosticSection> linuxDriverDiagnostics(const base::Context& ctx, const HardwareInfo& hardware,
                                                      const DiagnosticResult& nvidiaQuery,
                                                      const DiagnosticProbe& probe) {
  std::vector<DriverCheck> checks = driverCheckTable();
  runDriverChecks(ctx, checks, probe);
  return driverCheckSections(ctx, hardware, nvidiaQuery, checks, probe);
}

std::string nvidiaDiagnosticSummary(const HardwareInfo& hardware, const DiagnosticResult& nvidiaQuery,
                                    const DiagnosticResult& moduleCheck,
                                    const DiagnosticResult& secureBootCheck) {
  // Success with blank output counts as no answer. A real answer ends the summary here, whatever
  // the module and Secure Boot checks say.
  if (!nvidiaQuery.err && !base::trimSpace(nvidiaQuery.output).empty()) {
    return "nvidia-smi can reach the NVIDIA driver. If Tovrel still cannot use the card, check the Vulkan "
           "drivers "
           "and the engine's device list below.";
  }
  const GPUDevice* card = nullptr;
  for (const GPUDevice& gpu : hardware.GPUs) {
    // The comparison is exact, so the ID must arrive in lower case. The first match decides; later
    // NVIDIA cards are not looked at.
    if (gpu.VendorID == "10de") {
      card = &gpu;
      break;
    }
  }
  if (card == nullptr) {
    return "No NVIDIA card was found in the app's hardware check. See the system listings below.";
  }
  std::vector<std::string> paragraphs;
  if (card->Driver.empty()) {
    paragraphs.push_back(
        "The system found an NVIDIA card, but did not attach a driver to it. The driver package may already "
        "be "
        "installed; that is a separate check.");
  } else if (card->Driver == "nouveau") {
    paragraphs.push_back(
        "The card is using Nouveau, rather than the NVIDIA driver. See the module and package checks below.");
  } else {
    paragraphs.push_back(
        "The system reports driver " + base::quote(card->Driver) +
        " for the card, but nvidia-smi did not confirm it is working. Its result is shown above.");
  }
  // Needs both the failure and the wording, so a computer without modinfo is not reported as one
  // without the module.
  if (moduleCheck.err && contains(lower(moduleCheck.output), "module nvidia not found")) {
    paragraphs.push_back(
        "No NVIDIA module was found for the running kernel. Check that the recommended driver's module and "
        "the "
        "headers for this kernel are installed, then restart the computer.");
  }
  // The opposite condition to the module test: the state counts only when mokutil succeeded.
  if (!secureBootCheck.err && contains(lower(secureBootCheck.output), "secureboot enabled")) {
    paragraphs.push_back(
        "Secure Boot is enabled. This alone does not prove it blocked the driver. A locally built driver may "
        "need "
        "its signing key enrolled through MOK; check the kernel messages below.");
  }
  paragraphs.push_back(
      "A missing command, unreadable log or signature warning alone does not establish the cause. The "
      "results "
      "below distinguish those cases.");
  return base::join(paragraphs, "\n\n");
}

std::string displayControllerLines(std::string_view text) {
  std::vector<std::string> blocks;
  bool keeping = false;
  bool opened = false;
  for (const std::string& line : base::split(text, "\n")) {
    // lspci puts a device at the left margin and indents its details. An empty line counts as a
    // detail, so text ending in a newline leaves one at the end of a kept last block.
    const bool opens = !line.empty() && line[0] != ' ' && line[0] != '\t';
    if (opens) {
      opened = true;
      const std::string l = lower(line);
      keeping = contains(l, "vga compatible controller") || contains(l, "3d controller") ||
                contains(l, "display controller") || base::hasPrefix(l, "lspci:");
      if (keeping) blocks.push_back(line);
      continue;
    }
    // keeping becomes true only together with a push, so back() has an element. Details under a
    // device that was not kept are dropped.
    if (opened && keeping) blocks.back() += "\n" + line;
  }
  return base::join(blocks, "\n\n");
}

}  // namespace tovrel::provider
