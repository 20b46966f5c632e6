// The diagnostics report from fixed inputs: its sections in order with their formats, the
// conditional sections, the engines walk, the Vulkan driver files, the log tail, the budget that
// stops later programs, and the redaction of the whole text.
#include "agent/internal/provider/host/diagnostics_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/testing/report_sections.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
// The tests compare a section by its title and get the body without heading and closing blank
// line, so they do not depend on where the section stands.
const auto section = testing::reportSection;
const auto titles = testing::reportTitles;
using testtree::FixtureTree;

// Every program answers "<name> <args>"; the programs run are recorded.
struct EchoProbe {
  // The NVIDIA query runs beside the driver checks, so the probe can be called from several
  // threads at once.
  std::mutex mu;
  std::vector<std::string> ran;
  // The returned function keeps a pointer to this object, which must therefore outlive every
  // report built with it.
  DiagnosticProbe probe() {
    return [this](const base::Context&, const std::string& name, const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      ran.push_back(name);
      return DiagnosticResult{name, name + " " + base::join(args, " "), std::nullopt};
    };
  }
};

// Gives each test an empty home and state folder and a fixed time, so that neither the user's own
// driver files nor the clock can change the expected text.
class DiagnosticsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // The optional keeps an unset HOME apart from an empty one, so TearDown writes back only a
    // value that existed.
    oldHome_ = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", tree_.mkdir("home").c_str(), 1);
    in_.version = "0.11.14";
    in_.stateDirectory = tree_.mkdir("state");
    // The extra 700ms show that report times are cut to whole seconds: the expected time still
    // ends in :40Z.
    in_.now = std::chrono::system_clock::from_time_t(1765000000) + 700ms;
  }
  void TearDown() override {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
  }

  FixtureTree tree_;
  std::optional<std::string> oldHome_;
  DiagnosticsInputs in_;
};

// The sections present in each report, in order. The log section is missing here because the two
// conditional sections come between "Selected model" and it; each test appends what it expects.
const std::vector<std::string> kAlwaysTitles = {"App",
                                                "System",
                                                "Graphics cards the system lists",
                                                "NVIDIA driver",
                                                "What the NVIDIA checks establish",
                                                "Running Linux kernel",
                                                "Display controllers and their drivers",
                                                "Loaded graphics kernel modules",
                                                "NVIDIA module for the running kernel",
                                                "Secure Boot",
                                                "DKMS driver builds",
                                                "NVIDIA and kernel-header packages",
                                                "NVIDIA memory and BAR1",
                                                "Kernel messages about the driver",
                                                "Vulkan drivers installed",
                                                "Vulkan summary",
                                                "Graphics libraries",
                                                "Environment",
                                                "Engines on this computer",
                                                "Settings and state",
                                                "Selected model"};

// Builds the report twice with the same probe: first from nearly empty inputs, to see the text
// that stands in for missing data, then with every field filled and both conditional sections
// present.
TEST_F(DiagnosticsReportTest, SectionsInOrderWithTheirFormats) {
  EchoProbe echo;
  // A null nodeToken is allowed and must not keep the report from being built.
  std::string report = diagnosticsReport(base::Context::background(), in_, nullptr, echo.probe());
  std::vector<std::string> want = kAlwaysTitles;
  want.push_back("End of the Agent's log");
  // Compares the whole list, so a missing, additional or moved section fails here.
  EXPECT_EQ(titles(report), want);
  EXPECT_TRUE(
      base::hasPrefix(report, "== App ==\nversion 0.11.14\nlinux/amd64\ntime 2025-12-06T05:46:40Z\n\n"));
  EXPECT_EQ(section(report, "Graphics cards the system lists"), "(nothing)");
  EXPECT_EQ(section(report, "Engines on this computer"), "no engine has been downloaded yet");
  EXPECT_EQ(section(report, "Settings and state"),
            "compute choice: \"\"\nengine: \"\" device: \"\"\nnote: \ngraphics cards offered: "
            "[]\naccelerator: \"\"");
  EXPECT_EQ(section(report, "Selected model"), "(nothing)");
  EXPECT_EQ(section(report, "Vulkan drivers installed"), "no Vulkan driver files found");
  // agent.log has not been written yet, so the last section carries the error of the failed open.
  EXPECT_TRUE(
      base::hasPrefix(section(report, "End of the Agent's log"), "The app's log could not be read: open "));
  EXPECT_TRUE(base::hasSuffix(report, "no such file or directory\n\n"));
  // The NVIDIA query ran once, for its section and the summary.
  EXPECT_EQ(std::count(echo.ran.begin(), echo.ran.end(), "nvidia-smi"), 2);  // the query and check 8
  EXPECT_EQ(section(report, "NVIDIA driver"),
            "nvidia-smi --query-gpu=name,driver_version,temperature.gpu,memory.total --format=csv");

  // The quotes inside the name must come out escaped, since the line shows the name as a quoted
  // value.
  in_.hardware.GPUs.push_back({"nvidia", "10de", "2504", "GeForce \"RTX\"", "nouveau", "", 8589934592});
  in_.compute = "nvidia";
  in_.engine = "vulkan";
  in_.engineDevice = "Vulkan0";
  in_.engineNote = "a note";
  in_.accelerator = "cuda";
  // The second device has no memory figure and no problem, which shows that empty fields keep
  // their place in the list.
  in_.devices = {{"nvidia", "RTX 3060", 8589934592, "driver_missing"}, {"intel", "Intel graphics", 0, ""}};
  in_.services = {{"managed_model", "qwen3-8b", "", 8192, true},
                  {"connected_endpoint", "", "llama3", 4096, false}};
  in_.engineTest = DiagnosticEngineTest{in_.now, "failed", "vulkan", "Vulkan0", "engine did not start"};
  // One hour before the engine test, so the two sections cannot show each other's time unnoticed.
  in_.lastError = DiagnosticAppError{in_.now - 1h, "runtime_start_failed", "no engine"};
  tree_.write("state/agent.log", "first\nsecond\n");
  report = diagnosticsReport(base::Context::background(), in_, nullptr, echo.probe());
  want = kAlwaysTitles;
  // The conditional sections belong directly before the log, which stays last.
  want.insert(want.end(), {"Small engine test", "Latest app error", "End of the Agent's log"});
  EXPECT_EQ(titles(report), want);
  EXPECT_EQ(section(report, "Graphics cards the system lists"),
            "nvidia vendor=10de device=2504 driver=nouveau name=\"GeForce \\\"RTX\\\"\" vram=8589934592");
  EXPECT_EQ(section(report, "Settings and state"),
            "compute choice: \"nvidia\"\nengine: \"vulkan\" device: \"Vulkan0\"\nnote: a note\ngraphics "
            "cards offered: "
            "[{nvidia RTX 3060 8589934592 driver_missing} {intel Intel graphics 0 }]\naccelerator: \"cuda\"");
  EXPECT_EQ(section(report, "Selected model"),
            "source: managed_model model: \"qwen3-8b\" backend model: \"\" context: 8192 enabled: true\n"
            "source: connected_endpoint model: \"\" backend model: \"llama3\" context: 4096 enabled: false");
  EXPECT_EQ(section(report, "Small engine test"),
            "2025-12-06T05:46:40Z\nfailed\nengine: vulkan device: Vulkan0\nengine did not start");
  EXPECT_EQ(section(report, "Latest app error"), "2025-12-06T04:46:40Z\nruntime_start_failed: no engine");
  EXPECT_EQ(section(report, "End of the Agent's log"), "first\nsecond");
}

TEST_F(DiagnosticsReportTest, TheWholeTextIsRedactedWithTheTokenAskedLast) {
  const std::string token = "node-secret-0123456789";
  // One log line carries each kind of text that must change: the node token, an authorization
  // header, a user and password in a URL, the home folder and a byte that is not valid UTF-8.
  tree_.write("state/agent.log", "token " + token +
                                     " and Authorization: Bearer abc.DEF+/= at https://u:p@host/x in " +
                                     tree_.path("home") + "/models \xff end\n");
  EchoProbe echo;
  bool asked = false;
  const std::string report = diagnosticsReport(
      base::Context::background(), in_,
      [&] {
        asked = true;
        return token;
      },
      echo.probe());
  EXPECT_TRUE(asked);
  // The home folder becomes "~", and the invalid byte disappears without a replacement, which
  // leaves the two spaces before "end". The host and path of the URL stay readable.
  EXPECT_EQ(section(report, "End of the Agent's log"),
            "token [redacted] and Authorization: [redacted] at https://[redacted]@host/x in ~/models  end");
  EXPECT_TRUE(base::validUTF8(report));
}

TEST_F(DiagnosticsReportTest, EnginesWalkIsLexicalBoundedAndFollowsNoLinks) {
  // The files are created out of order, so the expected order can come only from the sorting of
  // the walk.
  tree_.script("state/backends/b-vulkan/llama-server", "");
  tree_.script("state/backends/a-cpu/build/llama-server", "");
  tree_.script("state/backends/llama-server", "");
  tree_.script("state/backends/1/2/3/4/llama-server", "");    // folder four levels below: listed
  tree_.script("state/backends/1/2/3/4/5/llama-server", "");  // five levels below: not listed
  tree_.script("elsewhere/llama-server", "");
  // The link leads to a folder with a llama-server in it; following it would add a [c-link] block.
  tree_.link("state/backends/c-link", tree_.path("elsewhere"));
  EchoProbe echo;
  // Digits sort before letters, and at the top level "llama-server" comes after "b-vulkan", so the
  // engine directly in backends is last and is labelled [.]. Each block shows the full path as the
  // program name, with --list-devices as its only argument.
  EXPECT_EQ(engineDevices(base::Context::background(), in_.stateDirectory, echo.probe()),
            "[1/2/3/4]\n" + tree_.path("state/backends/1/2/3/4/llama-server") + " --list-devices\n" +
                "[a-cpu/build]\n" + tree_.path("state/backends/a-cpu/build/llama-server") +
                " --list-devices\n" + "[b-vulkan]\n" + tree_.path("state/backends/b-vulkan/llama-server") +
                " --list-devices\n" + "[.]\n" + tree_.path("state/backends/llama-server") +
                " --list-devices");
}

TEST_F(DiagnosticsReportTest, VulkanDriverFiles) {
  // A bare library name is not looked up as a file and gets no "(missing)".
  tree_.write("home/.config/vulkan/icd.d/b_bare.json", R"({"ICD": {"library_path": "libvulkan_x.so.1"}})");
  // Written after b_bare.json but expected before it, because names are sorted within a folder.
  tree_.write("home/.config/vulkan/icd.d/a_gone.json",
              R"({"ICD": {"library_path": "/nonexistent/libgone.so"}})");
  // The space before the colon shows that the value is found by its quotes and not at a fixed
  // distance from the key.
  tree_.write("home/.config/vulkan/icd.d/c_here.json",
              "{\"library_path\" : \"" + tree_.path("home") + "/lib.so\"}");
  tree_.write("home/lib.so", "");
  // A driver file without a library path is still listed, with nothing after the two spaces.
  tree_.write("home/.local/share/vulkan/icd.d/none.json", "{}");
  tree_.write("home/.local/share/vulkan/icd.d/skip.JSON", "{}");
  const std::string user = tree_.path("home/.config/vulkan/icd.d/");
  // The .config folder is read before .local/share, so none.json comes last although its folder
  // was not sorted in with the other files.
  EXPECT_EQ(vulkanDrivers(), user + "a_gone.json  -> /nonexistent/libgone.so (missing)\n" + user +
                                 "b_bare.json  -> libvulkan_x.so.1\n" + user + "c_here.json  -> " +
                                 tree_.path("home") + "/lib.so\n" +
                                 tree_.path("home/.local/share/vulkan/icd.d/none.json") + "  ");
}

TEST_F(DiagnosticsReportTest, LogTail) {
  const std::string log = tree_.path("log");
  // The first line takes 11 bytes with its line feed and the ending "\nend\n" takes 5, so the x's
  // fill the text to exactly 65536 bytes. Nothing is skipped at that size, and "first line" must
  // stay.
  std::string exact = "first line\n" + std::string(65536 - 11 - 5, 'x') + "\nend\n";
  ASSERT_EQ(exact.size(), 65536u);
  // Of 70000 bytes the first 4464 are skipped; the rest holds no line feed to cut at, so all 65536
  // remain.
  const std::string noNewline(70000, 'y');
  std::string many;
  // The 5000 lines come to 53890 bytes, so the file is read whole and the line limit alone cuts
  // it, to entry 4940 up to entry 4999.
  for (int i = 0; i < 5000; ++i) many += "entry " + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"exactly the limit: first line kept", exact, exact.substr(0, exact.size() - 1)},
      {"longer without a line feed: kept whole", noNewline, std::string(65536, 'y')},
      {"longer: last 60 lines", many, lastLines(many, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.write("log", c.content);
    EXPECT_EQ(readDiagnosticLogTail(log), c.want);
  }
  EXPECT_EQ(readDiagnosticLogTail(tree_.path("missing")),
            "The app's log could not be read: open " + tree_.path("missing") + ": no such file or directory");
}

TEST_F(DiagnosticsReportTest, GraphicsLibrariesFilterOnlyASuccessfulRun) {
  // Answers ldconfig with the given result and every other program with an empty success, so only
  // the library section differs between the cases.
  auto probeWith = [](DiagnosticResult ldconfig) -> DiagnosticProbe {
    return [ldconfig](const base::Context&, const std::string& name, const std::vector<std::string>&) {
      if (name == "ldconfig") return ldconfig;
      return DiagnosticResult{name, "", std::nullopt};
    };
  };
  // Both lines begin with a tab. The section trims the one at its very start, while a tab on a
  // later line stays, as the failure case shows.
  const std::string listing =
      "\tlibvulkan.so.1 (libc6,x86-64) => /lib/libvulkan.so.1\n\tlibz.so.1 => /lib/libz.so.1\n";
  const struct {
    const char* name;
    DiagnosticResult result;
    std::string want;
  } cases[] = {
      {"success",
       {"ldconfig", listing, std::nullopt},
       "libvulkan.so.1 (libc6,x86-64) => /lib/libvulkan.so.1"},
      {"shortened",
       {"ldconfig", listing + "\n[Output shortened.]", std::nullopt},
       "libvulkan.so.1 (libc6,x86-64) => /lib/libvulkan.so.1\n[Output shortened.]"},
      {"failure",
       {"ldconfig", listing, base::Error("exit status 1")},
       "libvulkan.so.1 (libc6,x86-64) => /lib/libvulkan.so.1\n\tlibz.so.1 => /lib/libz.so.1\n(ldconfig: exit "
       "status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report =
        diagnosticsReport(base::Context::background(), in_, nullptr, probeWith(c.result));
    EXPECT_EQ(section(report, "Graphics libraries"), c.want);
  }
}

TEST_F(DiagnosticsReportTest, ProgramsAfterTheBudgetAreNotStarted) {
  // Real programs: a check that outlives the caller's short budget, and a later program that exists.
  const char* path = std::getenv("PATH");
  const std::string oldPath = path != nullptr ? path : "";
  ::setenv("PATH", (tree_.mkdir("bin") + ":" + oldPath).c_str(), 1);
  // Outlives the 400ms given below, so the budget is used up during the driver checks.
  tree_.script("bin/lspci", "sleep 10");
  // Would leave a file behind if it were started. The report text alone cannot show this, because
  // a killed program and one never started give the same error.
  tree_.script("bin/vulkaninfo", "echo started > " + tree_.path("vulkaninfo-ran"));
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 400ms);
  const auto began = std::chrono::steady_clock::now();
  // No probe is passed, so the real runner is used.
  const std::string report = diagnosticsReport(ctx, in_, nullptr);
  cancel();
  ::setenv("PATH", oldPath.c_str(), 1);
  // Far below the 10 s of the lspci script: the run is ended with the budget and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(section(report, "Display controllers and their drivers"), "(lspci: context deadline exceeded)");
  EXPECT_EQ(section(report, "Vulkan summary"), "(vulkaninfo: context deadline exceeded)");
  EXPECT_FALSE(std::filesystem::exists(tree_.path("vulkaninfo-ran")));
  // The log is read without the context, so its section appears even after the budget has ended.
  EXPECT_TRUE(base::hasSuffix(titles(report).back(), "End of the Agent's log"));
}

}  // namespace
}  // namespace tovrel::provider
