// The driver checks with a scripted probe: the nine run at once, the summary's paragraphs for
// each kind of computer, each section's filter, sentence and the kernel-log fallback, and the
// display-controller cut of an lspci listing.
#include "agent/internal/provider/host/driver_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "agent/internal/base/text.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;

// The empty third field is the error, so the code under test takes the run as a success.
DiagnosticResult ok(std::string command, std::string output) {
  return {std::move(command), std::move(output), {}};
}
// Output and error are set separately because the summary looks at the output of a failed modinfo,
// and a report shows both.
DiagnosticResult failed(std::string command, std::string output, std::string err) {
  return {std::move(command), std::move(output), base::Error(std::move(err))};
}

// Answers each program with a canned result; unknown programs are "not found".
DiagnosticProbe scripted(std::map<std::string, DiagnosticResult> answers) {
  // The closure owns the answers and only reads them, so the check threads can share it without a
  // lock. Arguments are ignored: the program name alone picks the answer.
  return [answers = std::move(answers)](const base::Context&, const std::string& name,
                                        const std::vector<std::string>&) {
    auto it = answers.find(name);
    if (it != answers.end()) return it->second;
    return failed(name, std::string(kCommandNotFoundText), "exec: not found");
  };
}

// The Intel card comes first, so the summary has to find the NVIDIA card by vendor ID instead of
// taking the first entry. Only the NVIDIA card's driver varies between the cases.
HardwareInfo nvidiaCard(std::string driver) {
  HardwareInfo hw{"linux", "amd64", {}};
  hw.GPUs.push_back({"intel", "8086", "46a6", "Intel", "i915", "", 0});
  hw.GPUs.push_back({"nvidia", "10de", "2504", "RTX", std::move(driver), "", 0});
  return hw;
}

// Ends each summary that gets past the two early returns, for a working query and for no NVIDIA
// card.
const std::string kClosing =
    "A missing command, unreadable log or signature warning alone does not establish the cause. The results "
    "below distinguish those cases.";

TEST(DriverChecks, TheNineRunAtTheSameTime) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  bool allTogether = false;
  DiagnosticProbe probe = [&](const base::Context&, const std::string& name,
                              const std::vector<std::string>& args) {
    // The lock guards the counter and the flag, which the check threads share. wait_for releases
    // it while waiting, so the other calls can enter.
    std::unique_lock lock(mu);
    if (++inFlight == 9) allTogether = true;
    cv.notify_all();
    // Holds each call until the ninth has entered. The 5 s limit keeps the test from hanging if a
    // call never comes.
    cv.wait_for(lock, 5s, [&] { return allTogether; });
    // Returning the name and the joined arguments lets the assertions below see which row a result
    // came from.
    return ok(name, base::join(args, " "));
  };
  std::vector<DriverCheck> checks = driverCheckTable();
  bool ranAlongside = false;
  runDriverChecks(base::Context::background(), checks, probe, [&] { ranAlongside = true; });
  EXPECT_TRUE(allTogether);
  EXPECT_TRUE(ranAlongside);
  ASSERT_EQ(checks.size(), 9u);
  // Each result must sit in its own row whatever order the threads finish in: row 1 holds lspci,
  // row 7 the memory query.
  EXPECT_EQ(checks[1].result.command, "lspci");
  EXPECT_EQ(checks[7].result.output, "-q -d MEMORY");
  EXPECT_EQ(checks[8].args.size(), 8u);
  // The whole grep option is one argument of 129 characters, so a space or bar lost where the
  // literal is split across lines changes the length.
  EXPECT_EQ(checks[8].args[6].size(), 129u);
  // The format must end in a real newline character, or the packages would run together on one
  // line.
  EXPECT_EQ(checks[6].args[1], "-f=${db:Status-Abbrev} ${binary:Package} ${Version}\n");
}

TEST(DriverChecks, SummaryParagraphs) {
  const DiagnosticResult noQuery = failed("nvidia-smi", "", "exit status 9");
  // The capital M is deliberate input: the summary lowers the text before it looks for "module
  // nvidia not found".
  const DiagnosticResult moduleMissing =
      failed("modinfo", "modinfo: ERROR: Module nvidia not found.", "exit status 1");
  const DiagnosticResult sbOn = ok("mokutil", "SecureBoot enabled\n");
  const DiagnosticResult sbOff = ok("mokutil", "SecureBoot disabled\n");
  const std::string nouveau =
      "The card is using Nouveau, rather than the NVIDIA driver. See the module and package checks below.";
  const std::string module =
      "No NVIDIA module was found for the running kernel. Check that the recommended driver's module and the "
      "headers for this kernel are installed, then restart the computer.";
  const std::string secureBoot =
      "Secure Boot is enabled. This alone does not prove it blocked the driver. A locally built driver may "
      "need its "
      "signing key enrolled through MOK; check the kernel messages below.";
  // The rows go through the summary's branches in order. The first keeps a missing module and
  // Secure Boot on, yet expects a single paragraph, because a working query returns early. The
  // fourth has a query that succeeds with only blanks, which counts as no answer. The last pairs
  // the module wording with a success and the Secure Boot wording with a failure, so neither
  // paragraph may appear.
  const struct {
    const char* name;
    HardwareInfo hw;
    DiagnosticResult query, module, sb;
    std::string want;
  } cases[] = {
      {"query answers", nvidiaCard("nouveau"), ok("nvidia-smi", "RTX, 550.1\n"), moduleMissing, sbOn,
       "nvidia-smi can reach the NVIDIA driver. If Tovrel still cannot use the card, check the Vulkan "
       "drivers and the "
       "engine's device list below."},
      {"no NVIDIA card", HardwareInfo{"linux", "amd64", {}}, noQuery, moduleMissing, sbOn,
       "No NVIDIA card was found in the app's hardware check. See the system listings below."},
      {"nouveau, no module, Secure Boot", nvidiaCard("nouveau"), noQuery, moduleMissing, sbOn,
       nouveau + "\n\n" + module + "\n\n" + secureBoot + "\n\n" + kClosing},
      {"no driver, Secure Boot off", nvidiaCard(""), ok("nvidia-smi", "  \n"), ok("modinfo", "x"), sbOff,
       "The system found an NVIDIA card, but did not attach a driver to it. The driver package may already "
       "be "
       "installed; that is a separate check.\n\n" +
           kClosing},
      {"other driver", nvidiaCard("550.54"), noQuery, ok("modinfo", "module nvidia not found"),
       failed("mokutil", "SecureBoot enabled", "exit status 1"),
       "The system reports driver \"550.54\" for the card, but nvidia-smi did not confirm it is working. Its "
       "result "
       "is shown above.\n\n" +
           kClosing},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nvidiaDiagnosticSummary(c.hw, c.query, c.module, c.sb), c.want);
  }
}

TEST(DriverChecks, SectionsFilterAppendAndFallBack) {
  std::string dmesg;
  // Gives 60 lines, 30 of them with NVRM, so both the word filter and the limit of 20 lines have
  // something to remove.
  for (int i = 0; i < 30; ++i) dmesg += "[" + std::to_string(i) + "] NVRM: line\n[x] usb: other\n";
  // mokutil, dkms, dpkg-query and nvidia-smi have no answer here, so their checks come back as
  // "not found". journalctl succeeds but holds only its placeholder, which must still bring in
  // dmesg.
  auto sections = linuxDriverDiagnostics(
      base::Context::background(), HardwareInfo{"linux", "amd64", {}}, failed("nvidia-smi", "", "x"),
      scripted({
          {"uname", ok("uname", "6.1.0-18-amd64\n")},
          {"lsmod", ok("lsmod", "Module Size\nnvidia 1 0\nsnd 2 0\n[Output shortened.]")},
          {"modinfo", ok("modinfo",
                         "filename: /lib/nvidia.ko\nalias: pci:v000010DE\nversion: 550\nparm: x\n"
                         "warning: odd\nsig_id: PKCS#7")},
          {"lspci", ok("lspci",
                       "00:02.0 VGA compatible controller [0300]: Intel\n\tKernel driver in use: i915\n"
                       "00:14.0 USB controller [0c03]: Intel\n\tKernel driver in use: xhci\n"
                       "01:00.0 3D controller [0302]: NVIDIA\n\tKernel modules: nouveau\n")},
          {"journalctl", ok("journalctl", "-- No entries --\n")},
          {"dmesg", ok("dmesg", dmesg)},
      }));
  // One summary and nine checks. This has to be an ASSERT because the fixed indexes below would
  // otherwise read past the end.
  ASSERT_EQ(sections.size(), 10u);
  std::map<std::string, std::string> body;
  // Looking bodies up by title works because the ten titles differ; a repeated one would overwrite
  // an earlier body.
  for (const auto& s : sections) body[s.title] = s.body;
  EXPECT_EQ(sections[0].title, kDriverSummaryTitle);
  EXPECT_EQ(sections[1].title, "Running Linux kernel");
  EXPECT_EQ(sections[9].title, "Kernel messages about the driver");
  EXPECT_EQ(body["Running Linux kernel"], "6.1.0-18-amd64");
  // The USB controller goes together with its driver line, and an empty line separates the two
  // kept devices.
  EXPECT_EQ(body["Display controllers and their drivers"],
            "00:02.0 VGA compatible controller [0300]: Intel\n\tKernel driver in use: i915\n\n"
            "01:00.0 3D controller [0302]: NVIDIA\n\tKernel modules: nouveau");
  // A shortened output is shown whole, unfiltered.
  EXPECT_EQ(body["Loaded graphics kernel modules"], "Module Size\nnvidia 1 0\nsnd 2 0\n[Output shortened.]");
  // The alias and parm lines are dropped. The warning line stays although modinfoWords has no term
  // for it, so matchingDiagnosticLines keeps more than the listed words.
  EXPECT_EQ(body["NVIDIA module for the running kernel"],
            "filename: /lib/nvidia.ko\nversion: 550\nwarning: odd\nsig_id: PKCS#7");
  // The fixed sentence follows even when the program was not found, since it is added without
  // regard to the error.
  EXPECT_EQ(body["DKMS driver builds"],
            "This check is unavailable: the command was not found.\n(dkms: exec: not found)\nPrebuilt kernel "
            "modules "
            "do not appear in DKMS. An empty list alone does not mean that the driver is missing.");
  EXPECT_EQ(body["NVIDIA and kernel-header packages"],
            "This check is unavailable: the command was not found.\n(dpkg-query: exec: not found)\nii means "
            "installed. "
            "A driver package being installed does not confirm that its kernel module is loaded.");
  std::string want = "-- No entries --\n\nAlternative kernel log (dmesg):\n";
  // The newest 20 of the 30 matching lines are numbers 10 to 29, and the last carries no newline.
  for (int i = 10; i < 30; ++i) want += "[" + std::to_string(i) + "] NVRM: line" + (i < 29 ? "\n" : "");
  EXPECT_EQ(body["Kernel messages about the driver"], want);

  // A refused dmesg shows its own output and error under the heading.
  auto refused = linuxDriverDiagnostics(
      base::Context::background(), HardwareInfo{}, failed("nvidia-smi", "", "x"),
      scripted({{"dmesg", failed("dmesg", "dmesg: read kernel buffer failed: Operation not permitted\n",
                                 "exit status 1")}}));
  EXPECT_EQ(
      refused[9].body,
      "This check is unavailable: the command was not found.\n(journalctl: exec: not found)\n\nAlternative "
      "kernel "
      "log (dmesg):\ndmesg: read kernel buffer failed: Operation not permitted\n(dmesg: exit status 1)");
}

TEST(DriverChecks, DisplayControllerLines) {
  // No device qualifies, so the indented driver line has no block to join and the result is empty.
  EXPECT_EQ(displayControllerLines("00:1f.3 Audio device: x\n\tKernel driver in use: snd\n"), "");
  // The stray detail comes before any device and is dropped. The newline at the end stays, because
  // the empty piece after it is appended to the kept block.
  EXPECT_EQ(displayControllerLines("\tstray detail\n03:00.0 Display controller: AMD\n\tdetail\n"),
            "03:00.0 Display controller: AMD\n\tdetail\n");
  // A message from lspci itself is kept like a device, and the host bridge after it switches
  // keeping off again.
  EXPECT_EQ(displayControllerLines("lspci: Unable to load libkmod resources\n00:00.0 Host bridge: x"),
            "lspci: Unable to load libkmod resources");
}

}  // namespace
}  // namespace tovrel::provider
