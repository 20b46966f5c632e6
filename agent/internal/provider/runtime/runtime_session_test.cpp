// Runtime assembly: which engine builds are tried in which order, what a failed attempt leaves
// as a note, the listed model's digest check, whole managed and connected runtimes with the
// engine stand-in, the agent's own worker and a fake gateway, and the session handle.
#include "agent/internal/provider/runtime/runtime_session.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/engine/archive.h"
#include "agent/internal/provider/engine/devices.h"
#include "agent/internal/provider/gateway/runner_test_harness.h"
#include "agent/internal/provider/host/cpus.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/provider/models/identity.h"
#include "agent/internal/testing/cpu_affinity.h"
#include "agent/internal/testing/fake_gateway.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using testtree::FixtureTree;
using tovrel::testing::HttpResponseWriter;
using tovrel::testing::HttpServer;
using tovrel::testing::HttpServerRequest;

// TOVREL_BIN_DIR has to be a string literal, because adjacent literals are joined here. SetUp
// checks that both programs exist before a test body runs.
const std::string kAgent = TOVREL_BIN_DIR "/tovrel-agent";
const std::string kStandIn = TOVREL_BIN_DIR "/llama-server";
const std::string kStandInVersion = "10069 (1a2b3c4d)";
// Used both as the path inside the archive and as the manifest's executable_path; the two must
// stay equal or the installed build has no executable where the record says it is.
const std::string kExecutable = "llama-b1/llama-server";
// Has the length of a SHA-256 in hex, so records that use it are well formed. They belong to
// builds whose download fails, so no content has to match it.
const std::string kFakeDigest(64, 'a');

// Success gives an empty string, so EXPECT_EQ(errorOf(x), "") checks for success and prints the
// error text when it fails.
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}
std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }

GPUDevice nvidiaCard() { return {"nvidia", "10de", "2684", "NVIDIA GeForce RTX 4090", "550.54.14", "", 0}; }
GPUDevice amdCard() { return {"amd", "1002", "744c", "AMD Radeon RX 7900 XTX", "amdgpu", "", 0}; }
HardwareInfo host(std::vector<GPUDevice> gpus, std::string arch = "amd64") {
  return {"linux", std::move(arch), std::move(gpus)};
}

// A gzip-compressed tar of the files (relative paths; the folders are made implicitly).
std::string tarGz(const FixtureTree& tree, const std::vector<std::string>& files) {
  // libarchive writes into this string through the append callback, which gets its address as
  // client data. It has to stay alive and in place until the archive is closed.
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The callback must report how many bytes it took; it always takes the whole block, so
  // libarchive has nothing to retry.
  auto append = [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, append, nullptr);
  struct archive_entry* e = archive_entry_new();
  for (const std::string& name : files) {
    // The content is read whole first because a tar header carries the size and is written before
    // the data.
    const std::string content = tree.read(name);
    // One entry object serves all files; clearing it keeps the previous file's metadata out of the
    // next header.
    archive_entry_clear(e);
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    // Every file gets the executable bit, which the engine script needs in order to run after
    // unpacking.
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
  }
  archive_entry_free(e);
  // Closing flushes the last tar blocks and the end of the gzip stream into out; without it the
  // string would hold a truncated archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One build that runs the engine stand-in with test switches, served from the test's server.
struct StandInBuild {
  std::string archive;
  base::json::OJson entry;  // the manifest's build record
};

StandInBuild standInBuild(const std::string& variant, const std::string& url,
                          const std::map<std::string, std::string>& switches) {
  std::string script = "#!/bin/sh\n";
  // Values stand in single quotes, so spaces and line breaks, as in a device list, survive the
  // shell. A value must not contain a single quote itself.
  for (const auto& [name, value] : switches)
    script += "export TOVREL_FAKE_LLAMA_" + name + "='" + value + "'\n";
  script += "exec '" + kStandIn + "' \"$@\"\n";
  FixtureTree tree;
  // This tree must hold just what goes into the archive: tree_sha256 below covers its whole root,
  // and another file here would make the digest differ from the unpacked build.
  tree.write(kExecutable, script, 0755);
  StandInBuild build;
  build.archive = tarGz(tree, {kExecutable});
  build.entry = {{"os", "linux"},
                 {"arch", "amd64"},
                 {"variant", variant},
                 {"url", url},
                 {"archive_format", "tar.gz"},
                 {"archive_sha256", base::sha256Hex(build.archive)},
                 {"archive_bytes", build.archive.size()},
                 {"executable_path", kExecutable},
                 {"executable_sha256", base::sha256Hex(script)},
                 {"tree_sha256", BackendTreeSHA256(tree.root()).value()}};
  return build;
}

// A manifest record for a build whose archive the server does not have.
base::json::OJson missingBuild(const std::string& os, const std::string& arch, const std::string& variant,
                               const std::string& url) {
  // Everything but the download is plausible, so the build is listed and chosen like a real one
  // and the attempt fails when the server answers 404.
  return {{"os", os},
          {"arch", arch},
          {"variant", variant},
          {"url", url},
          {"archive_format", "tar.gz"},
          {"archive_sha256", kFakeDigest},
          {"archive_bytes", 1024},
          {"executable_path", kExecutable},
          {"executable_sha256", kFakeDigest},
          {"tree_sha256", kFakeDigest}};
}

// The processes this test process started that still exist (zombies included).
std::set<pid_t> childProcesses() {
  std::set<pid_t> children;
  // The error-code overload gives an empty range when /proc cannot be opened, instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Only the entries of /proc with a number for a name are processes; the others are skipped.
    auto pid = base::parseInt64(entry.path().filename().string());
    if (!pid) continue;
    // A process can end between the directory listing and this read, so a missing stat file is
    // passed over rather than reported.
    auto stat = base::readFileBounded(entry.path().string() + "/stat", 4096);
    if (!stat) continue;
    // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last ")". For "42 (a) b) S 7 1" the rest after ") " is "S 7 1": fields[0]
    // is the state and fields[1] the parent's pid, 7.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = base::split(stat->substr(close + 2), " ");
    if (fields.size() > 1 && base::parseInt64(fields[1]) == ::getpid())
      children.insert(static_cast<pid_t>(*pid));
  }
  return children;
}

// Signal 0 delivers nothing and just checks the pid. Any error but ESRCH, such as EPERM, means
// that the process is there. A zombie still counts as existing, so a false result for a child also
// shows that it has been reaped.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The variants named by the notes of "no compatible backend could start: <notes>".
std::vector<std::string> attemptedVariants(const std::string& error) {
  // For "...: vulkan: x; cpu: y" the result is {"vulkan", "cpu"}. An error of another kind comes
  // back as the single element, so the comparison in the test fails and shows its text.
  const std::string prefix = "no compatible backend could start: ";
  if (!base::hasPrefix(error, prefix)) return {"unexpected error: " + error};
  std::vector<std::string> variants;
  // A note that contained "; " itself would be split in two and add a false variant to the list.
  for (const std::string& note : base::split(error.substr(prefix.size()), "; ")) {
    variants.push_back(note.substr(0, note.find(": ")));
  }
  return variants;
}

// The node's identity and the fake gateway's address in either kind of runtime options.
template <class Options>
void towards(Options& o, const testing::FakeGateway& gateway) {
  // The two option structs share no base class; the template relies on both having fields with
  // these names.
  o.GatewayURL = gateway.url();
  // The managed runtime test searches the captured log for this same token, to prove that it is
  // not written there.
  o.ProviderToken = testhelp::kToken;
  o.NodeID = "node_1";
  o.DeviceName = "test-box";
  o.RunnerVersion = "0.11.14";
  o.GatewayTiming.InitialBackoff = 50ms;
}

// The runner takes in the gateway's admission message on its own time, so a test has to poll its
// status before it sends a request.
bool admitted(const Runner& runner) {
  for (auto until = std::chrono::steady_clock::now() + testhelp::kWait;
       std::chrono::steady_clock::now() < until;) {
    if (runner.Snapshot().Admission == AdmissionPhase::kReady) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Looks once more after the deadline, so that an admission that arrived during the last sleep
  // still counts.
  return runner.Snapshot().Admission == AdmissionPhase::kReady;
}

// Fixture for tests that install engine builds from a local server. A test first adds builds,
// which fills archives_ and builds_, then calls options(), which puts the records collected so far
// into a manifest, and then starts a runtime. Afterwards downloads(), startedWith() and log_ show
// what was fetched, how the engine was run and what was logged.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both programs come from other build targets. A fatal failure in SetUp keeps the test body
    // from running, so a missing program shows up as this message and not as a confusing start
    // error.
    ASSERT_TRUE(base::isRegularFile(kStandIn)) << "build the llama-server target first: " << kStandIn;
    ASSERT_TRUE(base::isRegularFile(kAgent)) << "build the tovrel-agent target first: " << kAgent;
    server_ = HttpServer::create().value();
    // The handler reads archives_ without a lock, so builds must be added before a start can cause
    // a request.
    server_->handle("/files/*", [this](const HttpServerRequest& req, HttpResponseWriter& w) {
      const std::string variant = req.path.substr(std::string("/files/").size());
      auto found = archives_.find(variant);
      if (found == archives_.end()) {
        // This is what makes the builds of addMissingBuild fail: they have a manifest record but
        // no entry in archives_.
        w.respond(404, "no such build");
        return;
      }
      tovrel::testing::serveContent(req, w, found->second);
    });
    model_ = tree_.write("models/Tiny-Q4.gguf", "GGUF fixture model");
    modelSHA256_ = base::sha256Hex("GGUF fixture model");
  }

  std::string url(const std::string& variant) const { return server_->url() + "/files/" + variant; }

  // A working stand-in build of the variant; the switches are the stand-in's, without prefix.
  void addBuild(const std::string& variant, std::map<std::string, std::string> switches = {}) {
    // emplace leaves an ARGV_FILE that the caller set alone. The default path depends on the
    // variant, so the engines of one test do not overwrite each other's records, but a repeated
    // start of one variant must be read before the next.
    switches.emplace("ARGV_FILE", argvFile(variant));
    StandInBuild build = standInBuild(variant, url(variant), switches);
    // Adding a variant twice would replace its archive but leave the first record in builds_,
    // whose digests might then no longer match.
    archives_[variant] = build.archive;
    builds_.push_back(build.entry);
  }
  // A build listed in the manifest whose download fails.
  void addMissingBuild(const std::string& variant, const std::string& os = "linux",
                       const std::string& arch = "amd64") {
    builds_.push_back(missingBuild(os, arch, variant, url(variant)));
  }

  std::string argvFile(const std::string& variant) const { return tree_.path("argv-" + variant + ".json"); }
  base::json::Json startedWith(const std::string& variant) const {
    auto record = base::json::parse(tree_.read("argv-" + variant + ".json"));
    EXPECT_TRUE(record) << "the " << variant << " engine wrote no argv file";
    return record ? *record : base::json::Json::object();
  }

  // Copies builds_ as it stands at the call; a build added later is not in the returned manifest.
  RuntimeOptions options(HardwareInfo hardware) const {
    RuntimeOptions o;
    base::json::OJson manifest = {
        {"version", "llama.cpp-b1"}, {"builds", builds_}, {"profiles", base::json::OJson::array()}};
    o.ManifestDocument = manifest.dump();
    o.Hardware = std::move(hardware);
    o.ModelPath = model_;
    // The same folder on every call within a test, so a build installed by one start is found
    // again by the next. The managed runtime test counts on this when it expects one download for
    // two starts.
    o.StateDirectory = tree_.mkdir("state");
    o.GPULayers = -1;
    // The process running here is the test program, not the agent, so the worker's program has to
    // be named.
    o.WorkerExecutable = kAgent;
    o.Logger = log_.logger();
    return o;
  }

  // The archives the installer asked for, in order.
  std::vector<std::string> downloads() const {
    // Lists every request since the fixture was set up, those answered with 404 included. A test
    // that loops over cases has to cut off the earlier ones itself.
    std::vector<std::string> variants;
    for (const HttpServerRequest& r : server_->requests())
      variants.push_back(r.path.substr(std::string("/files/").size()));
    return variants;
  }

  FixtureTree tree_;
  testhelp::LogCapture log_;
  std::map<std::string, std::string> archives_;  // written before the server is asked; outlives it
  std::unique_ptr<HttpServer> server_;
  base::json::OJson builds_ = base::json::OJson::array();
  std::string model_;
  std::string modelSHA256_;
};

// No listed build can be downloaded, so a start runs through all its candidates and the error
// reveals the full order. The records are added in an order that differs from the expected one
// (rocm and vulkan come after sycl, which no case tries), so a pass shows that the order comes
// from the hardware and the choice.
TEST_F(RuntimeTest, VariantOrderFollowsHardwareComputeAndManifest) {
  // The Linux builds of the agent's manifest, each failing to download, and a build for another
  // computer; the notes of the final error name each attempt in order.
  for (const char* variant : {"sycl", "rocm", "vulkan", "cpu"}) addMissingBuild(variant);
  // Shares the architecture but not the os with the arm64 case at the end of the table, which must
  // still find no build: both have to match.
  addMissingBuild("metal", "darwin", "arm64");
  struct Case {
    const char* name;
    HardwareInfo hardware;
    const char* variant;
    const char* compute;
    std::vector<std::string> attempts;  // from the notes
    // Can be shorter than attempts: a candidate without a manifest record leaves a note but asks
    // the server for nothing, as cuda does in the "AUTO" case.
    std::vector<std::string> downloads;
    std::string error;  // when the choice fails before any attempt
  };
  // Choosing a kind of card also drops the cpu fallback: the NVIDIA host gives vulkan and cpu
  // without a choice, but vulkan alone with "nvidia". A variant named outright is the only one
  // tried, even when the compute choice is "cpu".
  const Case cases[] = {
      {"NVIDIA card, no choice: no CUDA build",
       host({nvidiaCard()}),
       "auto",
       "",
       {"vulkan", "cpu"},
       {"vulkan", "cpu"},
       ""},
      {"NVIDIA card, empty variant", host({nvidiaCard()}), "", "", {"vulkan", "cpu"}, {"vulkan", "cpu"}, ""},
      {"NVIDIA card, nvidia choice", host({nvidiaCard()}), "auto", "nvidia", {"vulkan"}, {"vulkan"}, ""},
      {"NVIDIA card, cpu choice", host({nvidiaCard()}), "auto", "cpu", {"cpu"}, {"cpu"}, ""},
      {"AMD card, no choice",
       host({amdCard()}),
       "auto",
       "",
       {"rocm", "vulkan", "cpu"},
       {"rocm", "vulkan", "cpu"},
       ""},
      {"AMD and NVIDIA, amd choice",
       host({nvidiaCard(), amdCard()}),
       "auto",
       "amd",
       {"rocm", "vulkan"},
       {"rocm", "vulkan"},
       ""},
      // Capitals give the same candidates, but neither filter applies: cuda is tried without a build.
      {"AUTO in capitals",
       host({nvidiaCard()}),
       "AUTO",
       "cpu",
       {"cuda", "vulkan", "cpu"},
       {"vulkan", "cpu"},
       ""},
      {"explicit vulkan", host({nvidiaCard()}), "vulkan", "cpu", {"vulkan"}, {"vulkan"}, ""},
      {"nvidia choice without any card",
       host({}),
       "auto",
       "nvidia",
       {},
       {},
       "the engine does not see the chosen graphics card (nvidia)"},
      {"unknown compute choice",
       host({nvidiaCard()}),
       "auto",
       "tpu",
       {},
       {},
       "the engine does not see the chosen graphics card (tpu)"},
      {"no build for the computer",
       host({}, "arm64"),
       "auto",
       "",
       {},
       {},
       "backend manifest has no compatible linux/arm64 build for compute choice \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's request list grows over the whole table. The first two cases make two requests
    // each, so the third starts with before = 4 and must compare only what follows those four.
    const size_t before = server_->requestCount();
    RuntimeOptions o = options(c.hardware);
    o.BackendVariant = c.variant;
    o.Compute = c.compute;
    int loading = 0;
    o.OnLoading = [&loading] { ++loading; };
    auto started = startManagedRuntimeBackend(base::Context::background(), o);
    ASSERT_FALSE(started);
    if (!c.error.empty()) {
      EXPECT_EQ(started.error().text(), c.error);
    } else {
      EXPECT_EQ(attemptedVariants(started.error().text()), c.attempts) << started.error().text();
    }
    // The two cases with this text must also carry the error's identity, which callers can test
    // without comparing words.
    if (base::hasPrefix(c.error, "the engine does not see")) {
      EXPECT_TRUE(started.error().is(errEngineDeviceUnseen()));
    }
    std::vector<std::string> asked = downloads();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(asked, c.downloads);
    // OnLoading belongs to the start of an installed engine, and no build here gets past its
    // download.
    EXPECT_EQ(loading, 0);
  }
}

// The vulkan build installs but its engine exits with status 1, so the start has to move on to cpu
// and still report why vulkan was passed over.
TEST_F(RuntimeTest, FailingBuildFallsThroughToTheCPUBuildAndKeepsItsNotes) {
  addBuild("vulkan", {{"STDERR", "0.00.000.010 E ggml_vulkan: no usable device"}, {"EXIT", "1"}});
  addBuild("cpu");
  RuntimeOptions o = options(host({nvidiaCard()}));
  int loading = 0;
  o.OnLoading = [&loading] { ++loading; };

  auto started = startManagedRuntimeBackend(base::Context::background(), o);
  ASSERT_TRUE(started) << started.error().text();
  // The reference stays valid as long as started holds the shared pointer, which is until the end
  // of the test.
  Backend& engine = *started->backend;
  EXPECT_EQ(engine.Variant, "cpu");
  // One variant can leave two notes: the unseen card is noted first and does not end the attempt,
  // then the failed start adds its own.
  ASSERT_EQ(engine.Skipped.size(), 2u) << base::join(engine.Skipped, " | ");
  // The Vulkan engine listed no device: the NVIDIA card is unseen, and its start failed.
  EXPECT_TRUE(base::hasPrefix(engine.Skipped[0],
                              "vulkan: the engine does not see this computer's NVIDIA graphics card"))
      << engine.Skipped[0];
  EXPECT_EQ(engine.Skipped[1],
            "vulkan: llama-server exited before healthy: exit status 1: ggml_vulkan: no usable device");
  EXPECT_EQ(engine.Device, EngineDevice{});
  EXPECT_TRUE(engine.Devices.empty());
  // Called once for each engine start, the failed vulkan one included, so a caller must expect
  // more than one call for one runtime.
  EXPECT_EQ(loading, 2);

  EXPECT_EQ(started->artifactSHA256, modelSHA256_);
  EXPECT_EQ(started->modelID, canonicalModelID(modelSHA256_, kStandInVersion));
  EXPECT_EQ(started->installed.Variant, "cpu");
  const auto argv = startedWith("cpu")["argv"].get<std::vector<std::string>>();
  const auto alias = std::find(argv.begin(), argv.end(), "--alias");
  // Fatal, because the next line reads the element after alias.
  ASSERT_NE(alias, argv.end());
  EXPECT_EQ(*(alias + 1), started->modelID);
  // The options carry GPULayers = -1 and the computer has a card, yet a cpu build is run without
  // either graphics argument.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--device"), 0);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--n-gpu-layers"), 0);
  EXPECT_EQ(errorOf(engine.Stop()), "");
  EXPECT_FALSE(exists(engine.pid()));
}

TEST_F(RuntimeTest, ListedModelDigestIsComparedIgnoringCase) {
  addBuild("cpu");
  struct Case {
    const char* name;
    std::string expected;
    bool starts;
  };
  const Case cases[] = {
      {"same digest in capitals", base::toUpperASCII(modelSHA256_), true},
      {"changed file", std::string(64, 'b'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOptions o = options(host({nvidiaCard()}));
    o.Compute = "cpu";
    // The spaces around the name are there on purpose: the engine must get "Vulkan1" without them.
    o.Device = " Vulkan1 ";
    o.ExpectedArtifactSHA256 = c.expected;
    int loading = 0;
    o.OnLoading = [&loading] { ++loading; };
    auto started = startManagedRuntimeBackend(base::Context::background(), o);
    // A changed file is refused before the engine is started, so OnLoading is not called for it.
    EXPECT_EQ(loading, c.starts ? 1 : 0);
    if (!c.starts) {
      ASSERT_FALSE(started);
      EXPECT_TRUE(isAgentError(started.error(), ErrListedModelChanged())) << started.error().text();
      continue;
    }
    ASSERT_TRUE(started) << started.error().text();
    // A cpu build lists no devices; the explicit device still reaches the engine.
    const auto argv = startedWith("cpu")["argv"].get<std::vector<std::string>>();
    const auto device = std::find(argv.begin(), argv.end(), "--device");
    ASSERT_NE(device, argv.end());
    EXPECT_EQ(*(device + 1), "Vulkan1");
    EXPECT_EQ(errorOf(started->backend->Stop()), "");
  }
}

// Every run of the engine gets one thread rule: its version and its device list as much as the
// serving start (the stand-in, like the engine, refuses a blank count on every run). A blank count
// in the agent's environment counts as not set; a count of the person's own reaches the engine
// unchanged; otherwise the engine is told a count only where the agent may not use every CPU.
TEST_F(RuntimeTest, EveryEngineRunGetsTheThreadRule) {
  // The listing names the card of nvidiaCard(), which lets the engine pass the check for the
  // chosen card and gives the device id Vulkan0 expected below.
  addBuild(
      "vulkan",
      {{"DEVICES", "Available devices:\n  Vulkan0: NVIDIA GeForce RTX 4090 (24564 MiB, 24000 MiB free)\n"}});
  // Taken on the test's own thread, whose CPU mask the unlimited cases inherit. The expectation
  // thus follows the machine: a count of 4 means the entry LLAMA_ARG_THREADS=4 and the logged "4",
  // no count means no entry and "automatic".
  const std::optional<int> own = engineThreadCount();
  const std::string ownEntry = own ? "LLAMA_ARG_THREADS=" + std::to_string(*own) : "";
  const std::string ownLogged = own ? std::to_string(*own) : "automatic";
  // On a computer with one CPU a mask of one CPU takes nothing away, so the engine is then told no
  // count.
  const bool severalCPUs = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
  struct Case {
    const char* name;
    std::optional<std::string> preset;
    bool oneCPU;         // the start runs on a thread whose mask holds one CPU
    std::string entry;   // the engine's only LLAMA_ARG_THREADS entry, "" for none
    std::string logged;  // the count that "engine started" names
  };
  // In the last case the person's " 3" reaches the engine with its space, as "LLAMA_ARG_THREADS=
  // 3", while the log names the trimmed "3"; the one-CPU mask does not override it.
  const Case cases[] = {
      {"not set", std::nullopt, false, ownEntry, ownLogged},
      {"blank", " ", false, ownEntry, ownLogged},
      {"empty, on one CPU", "", true, severalCPUs ? "LLAMA_ARG_THREADS=1" : "",
       severalCPUs ? "1" : "automatic"},
      {"set by the person, on one CPU", " 3", true, "LLAMA_ARG_THREADS= 3", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.preset) {
      ::setenv("LLAMA_ARG_THREADS", c.preset->c_str(), 1);
    } else {
      ::unsetenv("LLAMA_ARG_THREADS");
    }
    RuntimeOptions o = options(host({nvidiaCard()}));
    // Leaves vulkan as the only candidate, so a failing engine run ends in an error and cannot be
    // hidden by a fallback to another build.
    o.Compute = "nvidia";
    // Stays empty when the assertion inside the thread fails, because that assertion returns from
    // the lambda only; the check after the join then ends the test.
    std::optional<base::Result<ManagedBackendStart>> started;
    // On Linux a CPU mask belongs to a thread and is inherited by the processes it starts. A
    // thread of its own lets the engine see the limited mask, and the limit ends with the thread,
    // so the next case starts from the full one.
    std::thread([&] {
      if (c.oneCPU) {
        ASSERT_TRUE(testing::limitThreadToCPUs(1));
      }
      started = startManagedRuntimeBackend(base::Context::background(), o);
    }).join();
    ::unsetenv("LLAMA_ARG_THREADS");
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << started->error().text();
    EXPECT_EQ((*started)->backend->Device.ID, "Vulkan0");
    // Collects every entry and not just the first, so a blank value left beside the computed count
    // would be noticed.
    std::vector<std::string> entries;
    for (const std::string& e : startedWith("vulkan")["env"].get<std::vector<std::string>>()) {
      if (base::hasPrefix(e, "LLAMA_ARG_THREADS=")) entries.push_back(e);
    }
    EXPECT_EQ(entries, c.entry.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.entry});
    // The count has to travel through the environment alone; a thread argument on the command line
    // would be a second source for it.
    const auto argv = startedWith("vulkan")["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count_if(argv.begin(), argv.end(),
                            [](const std::string& a) { return a == "--threads" || a == "-t"; }),
              0);
    EXPECT_EQ(errorOf((*started)->backend->Stop()), "");
  }
  // Each case logs one start, in table order, so line i belongs to cases[i]. This holds only while
  // every case starts exactly one engine.
  const auto engines = log_.lines("engine started");
  ASSERT_EQ(engines.size(), std::size(cases));
  for (size_t i = 0; i < engines.size(); ++i) EXPECT_EQ(engines[i].value("threads", ""), cases[i].logged);
}

TEST_F(RuntimeTest, ManagedRuntimeServesTheGatewayAndCloseLeavesNothingRunning) {
  addBuild("cpu");
  auto gateway = testing::FakeGateway::create().value();
  struct Case {
    const char* name;
    std::string personalAlias;
    bool publicID;  // the offer names the public model id, else the canonical one
  };
  // Both cases set PublicModelID, so the alias alone decides: with an empty alias the offer names
  // the public id, with "my/tiny" it names the canonical id.
  const Case cases[] = {{"listed model shared publicly", "", true},
                        {"shared with its owner", "my/tiny", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOptions o = options(host({}));
    towards(o, *gateway);
    o.DisplayName = "Tiny";
    o.PublicModelID = "tovrel/tiny-q4";
    o.PersonalAlias = c.personalAlias;
    o.Capabilities = {"chat", "streaming"};

    auto session = StartRuntime(base::Context::background(), o);
    ASSERT_TRUE(session) << session.error().text();
    const std::string canonicalID = canonicalModelID(modelSHA256_, kStandInVersion);
    EXPECT_EQ((*session)->Engine().variant, "cpu");
    EXPECT_EQ((*session)->Engine().note, "");
    EXPECT_EQ((*session)->Engine().device, "");
    // The defaults reach the engine: one slot, the 8192-token window.
    const base::json::Json engine = startedWith("cpu");
    const auto argv = engine["argv"].get<std::vector<std::string>>();
    // Searched as one string so that each value is tied to its argument and the three arguments
    // stand together in this order.
    EXPECT_NE(base::join(argv, " ").find("--alias " + canonicalID + " --ctx-size 8192 --parallel 1"),
              std::string::npos)
        << base::join(argv, " ");

    auto gatewaySession = gateway->nextSession().value();
    ASSERT_TRUE(gatewaySession->hello());
    ASSERT_EQ(gatewaySession->hello()->Offers.size(), 1u);
    const protocol::Offer& offer = gatewaySession->hello()->Offers[0];
    EXPECT_EQ(offer.ModelID, c.publicID ? o.PublicModelID : canonicalID);
    EXPECT_EQ(offer.RequestedAlias, c.personalAlias);
    // The same in both cases, whatever id is offered: it is the name given to the engine with
    // --alias, under which the engine knows the model.
    EXPECT_EQ(offer.BackendModel, canonicalID);
    EXPECT_EQ(offer.ArtifactSHA256, modelSHA256_);
    EXPECT_EQ(offer.RuntimeVersion, kStandInVersion);
    // The offer passes on the digests of the build record, so the gateway is told which executable
    // and which file tree serve the model.
    EXPECT_EQ(offer.BackendSHA256, builds_[0]["executable_sha256"]);
    EXPECT_EQ(offer.BackendTreeSHA256, builds_[0]["tree_sha256"]);
    EXPECT_EQ(offer.MaxConcurrency, 1);
    EXPECT_EQ(gatewaySession->hello()->SecurityLevel, "shielded");

    // A private model runs under the offer id that the gateway maps it to.
    ASSERT_TRUE(gatewaySession->sendWelcome(1, c.personalAlias.empty() ? "" : "ofr_tiny"));
    ASSERT_TRUE(gatewaySession->sendAdmission({gatewaySession->modelID()}));
    ASSERT_TRUE(admitted((*session)->runner()));
    ASSERT_TRUE(
        gatewaySession->sendRunRequest("r1", R"({"messages":[{"role":"user","content":"Say hello"}]})"));
    auto answer = gatewaySession->waitResponse("r1").value();
    EXPECT_TRUE(answer.problems.empty()) << base::join(answer.problems, "; ");
    ASSERT_TRUE(answer.start);
    EXPECT_EQ(answer.start->StatusCode, 200);
    EXPECT_NE(answer.body.find("Hello from the local engine."), std::string::npos) << answer.body;

    // The engine and the worker are this process's children until the session closes.
    const pid_t enginePid = engine["pid"].get<pid_t>();
    // Taken while the runtime still runs, so that the same pids can be checked after Close. A
    // process left over from the first case would make the count three in the second.
    const std::set<pid_t> children = childProcesses();
    EXPECT_TRUE(children.contains(enginePid));
    EXPECT_EQ(children.size(), 2u);
    EXPECT_EQ(errorOf((*session)->Close()), "");
    EXPECT_TRUE((*session)->Done().done());
    // A second Close finds the runtime already ended and must give the same result without an
    // error.
    EXPECT_EQ(errorOf((*session)->Close()), "");
    for (pid_t pid : children) EXPECT_FALSE(exists(pid)) << pid;
  }
  // The log follows the engine: one download, then each start and exit; never the node token.
  const auto started = log_.lines("engine download started");
  // One download for two sessions: the second start uses the build that the first one installed in
  // the shared state folder.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].value("engine", ""), "cpu");
  EXPECT_EQ(log_.lines("engine download finished").size(), 1u);
  const auto engines = log_.lines("engine started");
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_EQ(engines[0].value("engine", ""), "cpu");
  EXPECT_EQ(engines[0].value("version", ""), kStandInVersion);
  EXPECT_EQ(engines[0].value("device", ""), "automatic");
  EXPECT_EQ(log_.lines("engine exited").size(), 2u);
  EXPECT_EQ(log_.text().find(testhelp::kToken), std::string::npos);
}

TEST_F(RuntimeTest, FailedStartsLeaveNothingRunning) {
  addBuild("cpu");
  RuntimeOptions blankModel = options(host({}));
  // Blanks count as no path, and the refusal comes before an engine is started.
  blankModel.ModelPath = " \t";
  EXPECT_EQ(errorOf(StartRuntime(base::Context::background(), blankModel)), "managed model path is required");

  // The engine starts, then the worker cannot: the engine is stopped before the error returns.
  RuntimeOptions badWorker = options(host({}));
  badWorker.WorkerExecutable = tree_.path("no-such-agent");
  auto session = StartRuntime(base::Context::background(), badWorker);
  ASSERT_FALSE(session);
  EXPECT_TRUE(base::hasPrefix(session.error().text(), "start managed worker: ")) << session.error().text();
  // The pid comes from the record the engine wrote, which proves that it was running before the
  // worker failed; its absence now therefore means it was stopped, not that it never started.
  const pid_t enginePid = startedWith("cpu")["pid"].get<pid_t>();
  EXPECT_FALSE(exists(enginePid));
  EXPECT_TRUE(childProcesses().empty());
}

TEST_F(RuntimeTest, ConnectedRuntimeNeedsTheProbeThenServes) {
  auto endpoint = testing::FakeOpenAIServer::create().value();
  auto gateway = testing::FakeGateway::create().value();
  ConnectedRuntimeOptions o;
  towards(o, *gateway);
  o.ModelID = "cn_fake";
  o.PersonalAlias = "my/fake";
  o.DisplayName = "Fake";
  o.BackendURL = endpoint->baseURL();
  o.BackendModel = "fake-model";
  o.RuntimeVersion = "connector";
  o.Capabilities = {"chat"};
  o.WorkerExecutable = kAgent;
  o.Logger = log_.logger();

  // CompatibilityVerified is still false here. The counters that follow show that the refusal
  // comes before the endpoint, the gateway or a worker process is touched.
  auto refused = StartConnectedRuntime(base::Context::background(), o);
  EXPECT_EQ(errorOf(refused), "connected runtime requires a successful compatibility probe");
  EXPECT_EQ(endpoint->http().requestCount(), 0u);
  EXPECT_EQ(gateway->connectionAttempts(), 0);
  EXPECT_TRUE(childProcesses().empty());

  o.CompatibilityVerified = true;
  auto session = StartConnectedRuntime(base::Context::background(), o);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ((*session)->Engine().variant, "");
  auto gatewaySession = gateway->nextSession().value();
  ASSERT_TRUE(gatewaySession->hello());
  EXPECT_EQ(gatewaySession->hello()->ExecutionVariant, "connected_endpoint");
  const protocol::Offer& offer = gatewaySession->hello()->Offers.at(0);
  EXPECT_EQ(offer.ModelID, "cn_fake");
  EXPECT_EQ(offer.RequestedAlias, "my/fake");
  EXPECT_EQ(offer.BackendModel, "fake-model");
  EXPECT_EQ(offer.RuntimeVersion, "connector");
  // There is no model file on this side to hash, so the digest stays empty.
  EXPECT_EQ(offer.ArtifactSHA256, "");
  // ContextSize was left at 0, which stands for the default window of 8192.
  EXPECT_EQ(offer.ContextSize, kDefaultRuntimeContextSize);
  ASSERT_TRUE(gatewaySession->sendWelcome(1, "ofr_fake"));
  ASSERT_TRUE(gatewaySession->sendAdmission({gatewaySession->modelID()}));
  ASSERT_TRUE(admitted((*session)->runner()));
  ASSERT_TRUE(gatewaySession->sendRunRequest("c1", R"({"messages":[{"role":"user","content":"hi"}]})"));
  auto answer = gatewaySession->waitResponse("c1").value();
  EXPECT_TRUE(answer.problems.empty()) << base::join(answer.problems, "; ");
  EXPECT_NE(answer.body.find("Hello from the fake model."), std::string::npos) << answer.body;

  const std::set<pid_t> children = childProcesses();
  // Only the worker: a connected runtime starts no engine, against two children for a managed one.
  EXPECT_EQ(children.size(), 1u);
  EXPECT_EQ(errorOf((*session)->Close()), "");
  for (pid_t pid : children) EXPECT_FALSE(exists(pid)) << pid;
}

// Calls launch with parts of its own, without a worker or an engine process, to see a run that
// fails before anyone calls Close.
TEST(RuntimeSessionHandle, RunThatEndsByItselfAndEngineReport) {
  testhelp::RunnerHarness h;
  h.executor->setReadyError("engine warming up");
  RunnerConfig config = h.config();
  // The executor never becomes ready, so the run gives up after this short wait and ends with the
  // readiness error.
  config.Timing.ReadyTimeout = 100ms;
  auto runner = NewRunner(config).value();

  // Never started, it carries just the facts to report. The run's end still stops it, and that
  // must not replace the run's own error.
  auto backend = std::make_shared<Backend>();
  backend->Variant = "vulkan";
  // Joined, the notes take 40 * 32 + 39 * 2 = 1358 bytes, well over the limit of 600, so the
  // report has to cut them.
  backend->Skipped = std::vector<std::string>(40, "cuda: no build for this computer");  // 32 bytes each
  backend->Device.Name = std::string(150, 'x') + "\xC3\xA9" + std::string(20, 'y');     // é spans 150-151
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto session = RuntimeSession::launch(ctx, cancel, backend, std::move(runner)).value();

  ASSERT_TRUE(session->Done().waitFor(testhelp::kWait));
  const base::Status ended = session->Err();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "backend is not ready: engine warming up");
  EXPECT_TRUE(ctx.done()) << "the run's end cancels the runtime context";
  // Close hands back the error of the run on each call, also when the run had ended before the
  // first one.
  for (int call = 0; call < 2; ++call) {
    auto closed = session->Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), ended.error().text());
  }

  const RuntimeSession::EngineFacts facts = session->Engine();
  EXPECT_EQ(facts.variant, "vulkan");
  const std::string joined = base::join(backend->Skipped, "; ");
  // The limit counts the text before the mark. Each note with its separator takes 34 bytes, so 17
  // of them fill 578 and the cut falls 22 bytes into the eighteenth.
  EXPECT_EQ(facts.note, joined.substr(0, 600) + "…");
  // The name has 150 + 2 + 20 = 172 bytes. Cut to 160 it keeps the two-byte é whole and 8 of the
  // 20 y's, and unlike the note it gets no mark at the end.
  EXPECT_EQ(facts.device, std::string(150, 'x') + "\xC3\xA9" + std::string(8, 'y'));
}

}  // namespace
}  // namespace tovrel::provider
