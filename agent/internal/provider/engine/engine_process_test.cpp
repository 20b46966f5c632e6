#include "agent/internal/provider/engine/engine_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using testtree::FixtureTree;

// Success becomes "", so one comparison with an expected text checks both whether a call failed
// and why.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

// ---- start-up capture ----

std::string reasonAfter(const std::vector<std::string>& writes, TextReplacer redact = {}) {
  StartupErrors capture(std::move(redact));
  for (const std::string& w : writes) EXPECT_EQ(capture.Write(w), w.size());
  return capture.reason();
}

TEST(StartupErrors, ClassifiesLines) {
  const struct {
    const char* name;
    std::string line;
    std::string reason;
  } cases[] = {
      {"timestamped error", "0.01.234.567 E srv    load_model: failed to load model",
       "srv load_model: failed to load model"},
      {"level E needs no failure word", "12.5 E   odd\t\tthing  ", "odd thing"},
      {"warning with a progress prefix is progress", "0.1 W ggml_vulkan: failed to allocate",
       "last startup messages: ggml_vulkan: failed to allocate"},
      {"info without a progress prefix", "0.1 I main: build info", ""},
      {"debug progress is not kept", "0.1 D load_tensors: offloaded", ""},
      {"unlevelled progress with a failure word", "llama_context: error: Out Of Memory",
       "llama_context: error: Out Of Memory"},
      {"unlevelled progress", "load_tensors: offloaded 10/10 layers",
       "last startup messages: load_tensors: offloaded 10/10 layers"},
      {"unlevelled failure without a prefix", "error: something broke", ""},
      {"runtime abort", "terminate called after throwing an instance of 'std::runtime_error'",
       "terminate called after throwing an instance of 'std::runtime_error'"},
      {"exception text", "  what():  failed to load model", "what(): failed to load model"},
      {"two fields have no level", "0.1 E", ""},
      {"blank line", " \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasonAfter({c.line + "\n"}), c.reason);
  }
}

TEST(StartupErrors, KeepsBoundedDistinctLines) {
  std::vector<std::string> writes;
  // Seven steps against a limit of six push step 1 out. If the repeated step 7 were stored again,
  // step 2 would go as well and the expected text would start at step 3.
  for (int i = 1; i <= 7; ++i) writes.push_back("0.1 I load_tensors: step " + std::to_string(i) + "\n");
  writes.push_back("0.1 I load_tensors: step 7\n");  // equal to the last: dropped
  // The second "first" is not next to its twin, so the duplicate check has to look at all kept
  // errors. It takes no slot, which leaves room for "third"; "fourth" is then dropped. Errors keep
  // the earliest lines, progress the latest.
  for (const char* e : {"first", "second", "first", "third", "fourth"})
    writes.push_back(std::string("0.1 E ") + e + "\n");
  EXPECT_EQ(reasonAfter(writes),
            "first | second | third | last startup messages: load_tensors: step 2 | load_tensors: step 3 | "
            "load_tensors: step 4 | load_tensors: step 5 | load_tensors: step 6 | load_tensors: step 7");
}

TEST(StartupErrors, SplitsWritesIntoLines) {
  // A line may arrive in pieces; one over 4,096 bytes is skipped to its end; an unfinished last
  // line still counts when the reason is asked for.
  const std::string huge = "0.1 E " + std::string(5000, 'x');
  EXPECT_EQ(reasonAfter({"0.1 E spl", "it line\n0.1 E second\n"}), "split line | second");
  // The long line is 5,006 bytes with its prefix. Its first 3,000 bytes are within the limit and
  // the rest crosses it, so skipping has to go on over later writes until the newline.
  EXPECT_EQ(reasonAfter({huge.substr(0, 3000), huge.substr(3000), "\n0.1 E next failure\n"}), "next failure");
  EXPECT_EQ(reasonAfter({huge + "\n"}), "");
  EXPECT_EQ(reasonAfter({"0.1 E kept\n0.1 E partial failure"}), "kept | partial failure");

  StartupErrors capture;
  capture.Write("0.1 E before\n0.1 E pending");
  // The text "pending" goes because its line has no newline yet. The later write still reports its
  // 12 bytes but leaves no trace in the reason.
  capture.finish();
  EXPECT_EQ(capture.Write("0.1 E after\n"), 12u);
  EXPECT_EQ(capture.reason(), "before");
}

TEST(StartupErrors, RedactsAndBoundsKeptLines) {
  // The model path stands before the home folder because both match at the same place and the
  // earlier pair wins. The other way round the text would read ~/models/tiny.gguf.
  const TextReplacer redact(
      {{"abc123", "[redacted]"}, {"/home/u/models/tiny.gguf", "tiny.gguf"}, {"/home/u", "~"}});
  EXPECT_EQ(reasonAfter({"0.1 E failed /home/u/models/tiny.gguf key=abc123 in /home/u/x\n"}, redact),
            "failed tiny.gguf key=[redacted] in ~/x");
  EXPECT_EQ(reasonAfter({"0.1 E " + std::string(300, 'e') + "\n"}), std::string(200, 'e') + "…");
  // Progress lines may be longer than the 200 bytes of an error line: 14 for "load_tensors: " and
  // 246 of the 300 letters make 260.
  EXPECT_EQ(reasonAfter({"0.1 I load_tensors: " + std::string(300, 'p') + "\n"}),
            "last startup messages: load_tensors: " + std::string(246, 'p') + "…");

  // Both texts match at position 0, so the order of the pairs decides. With "ab" first, "abcab"
  // gives 1, the plain c, then 1 again; with "abc" first it gives 2 and then 1.
  EXPECT_EQ(TextReplacer({{"ab", "1"}, {"abc", "2"}, {"", "never"}}).replace("abcab"), "1c1");
  EXPECT_EQ(TextReplacer({{"abc", "2"}, {"ab", "1"}}).replace("abcab"), "21");
  // Each é takes two bytes, so a limit of 3 falls inside the second one and the cut moves back to
  // byte 2. Six bytes fit exactly, and then no … is added.
  EXPECT_EQ(boundedStartupMessage("ééé", 3), "é…");
  EXPECT_EQ(boundedStartupMessage("ééé", 6), "ééé");
}

// ---- command line ----

TEST(EngineCommandLine, RowsInOrder) {
  const std::vector<std::string> fixed = {
      "--model", "/m/tiny.gguf", "--host",           "127.0.0.1", "--port",
      "8081",    "--no-webui",   "--log-verbosity",  "3",         "--log-colors",
      "off",     "--log-prefix", "--log-timestamps", "--jinja"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  ManagedBackendOptions minimal;
  ManagedBackendOptions zeroLayers;
  // GPULayers stays 0 here: the flag alone tells a wanted 0 from a value nobody set.
  zeroLayers.GPULayersSet = true;
  ManagedBackendOptions full;
  full.Alias = "tiny";
  full.ContextSize = 8192;
  full.Parallel = 4;
  // The profile brings its own --n-gpu-layers and GPULayers adds a second one. Both are passed on,
  // the profile's first, so their order is part of what is tested.
  full.LaunchArguments = {"--n-gpu-layers", "auto", "--fit", "on", "--fit-target", "1024"};
  full.GPULayers = 99;
  full.GPULayersSet = true;
  full.Device = "Vulkan0";
  full.BatchSize = 512;
  full.UBatchSize = 128;
  full.DisableMMap = true;
  ManagedBackendOptions negatives;
  negatives.ContextSize = -1;
  negatives.Parallel = -1;
  negatives.BatchSize = -1;
  negatives.UBatchSize = -1;
  ManagedBackendOptions badProfile;
  badProfile.LaunchArguments = {"--port", "9"};

  const struct {
    const char* name;
    const ManagedBackendOptions& options;
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {"minimal", minimal, fixed, ""},
      {"non-positive sizes are left out", negatives, fixed, ""},
      {"zero GPU layers", zeroLayers, with({"--n-gpu-layers", "0"}), ""},
      {"everything", full, with({"--alias",        "tiny", "--ctx-size", "8192",    "--parallel",   "4",
                                 "--n-gpu-layers", "auto", "--fit",      "on",      "--fit-target", "1024",
                                 "--n-gpu-layers", "99",   "--device",   "Vulkan0", "--batch-size", "512",
                                 "--ubatch-size",  "128",  "--no-mmap"}),
       ""},
      {"launch arguments outside the allow-list",
       badProfile,
       {},
       "backend profile argument \"--port\" is not allowlisted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arguments = managedBackendArguments(c.options, "/m/tiny.gguf", 8081);
    EXPECT_EQ(errorOf(arguments), c.error);
    if (arguments) {
      EXPECT_EQ(*arguments, c.arguments);
    }
  }
}

// ---- the engine process, with the llama-server stand-in ----

const std::string kStandIn = std::string(TOVREL_BIN_DIR) + "/llama-server";

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it has to outlive the object; the tests pass string
  // literals. The old value is copied, since setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again rather than left empty, because getenv
    // tells the two apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::isRegularFile(kStandIn)) << "build the llama-server target first: " << kStandIn;
  }

  ManagedBackendOptions options(const std::string& model = "models/tiny.gguf") {
    ManagedBackendOptions o;
    o.LlamaServer = kStandIn;
    o.ModelPath = tree_.write(model, "GGUF");
    o.HealthInterval = 50ms;
    o.HealthTimeout = 60s;
    o.Environment = {{"TOVREL_FAKE_LLAMA_ARGV_FILE", argvFile()}};
    return o;
  }
  std::string argvFile() const { return tree_.path("argv.json"); }
  base::json::Json started() const {
    auto record = base::json::parse(tree_.read("argv.json"));
    EXPECT_TRUE(record) << "the stand-in wrote no argv file";
    return record ? *record : base::json::Json::object();
  }
  // Signal 0 sends nothing and only asks whether the pid exists. Errors other than ESRCH, such as
  // EPERM, still mean a process is there. An exited child that nobody has waited for counts as
  // alive, so false also shows that it was reaped.
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

  FixtureTree tree_;
};

TEST_F(EngineProcess, StartsWithItsCommandLineServesAndStops) {
  // Both variables sit in the agent's own environment, on which the engine's is based. The checks
  // on the record show that the token is held back and the inherited key replaced.
  ScopedEnv token("TOVREL_PROVIDER_CONTROL_TOKEN", "control-secret");
  ScopedEnv inheritedKey("LLAMA_API_KEY", "inherited");
  ManagedBackendOptions o = options("models/Tiny.GGUF");
  o.Alias = "tiny";
  o.ContextSize = 4096;
  o.Parallel = 2;
  o.LaunchArguments = {"--n-gpu-layers", "auto", "--fit", "on"};
  o.GPULayers = 0;
  o.GPULayersSet = true;
  o.Device = "Vulkan0";
  o.BatchSize = 512;
  o.UBatchSize = 128;
  o.DisableMMap = true;
  o.Environment["TOVREL_FAKE_LLAMA_LOADING_MS"] = "300";  // a few 503 answers first
  auto digest = base::sha256FileHex(kStandIn);
  ASSERT_TRUE(digest);
  o.ExecutableSHA256 = base::toUpperASCII(*digest);
  const std::string logPath = tree_.path("agent.log");
  base::UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  o.Logger = base::Logger::create(logFd.get());

  auto backend = StartManagedBackend(base::Context::background(), o);
  ASSERT_TRUE(backend) << backend.error().text();
  Backend& engine = **backend;
  // The text around the port is 20 bytes long, 17 before it and 3 after, so a URL of 24 bytes has
  // a port of 4 digits. Building the URL again from the port then checks the rest of it.
  const std::string port =
      engine.BaseURL.substr(std::string("http://127.0.0.1:").size(),
                            engine.BaseURL.size() - std::string("http://127.0.0.1:/v1").size());
  EXPECT_EQ(engine.BaseURL, "http://127.0.0.1:" + port + "/v1");
  EXPECT_EQ(engine.APIKey.size(), 64u);
  EXPECT_TRUE(base::hexDecode(engine.APIKey).has_value() &&
              base::toLowerASCII(engine.APIKey) == engine.APIKey);
  EXPECT_EQ(engine.RuntimeVersion, "10069 (1a2b3c4d)");
  EXPECT_EQ(engine.ExecutableSHA256, *digest);

  const base::json::Json record = started();
  EXPECT_EQ(record["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--model",
                                      tree_.path("models/Tiny.GGUF"),
                                      "--host",
                                      "127.0.0.1",
                                      "--port",
                                      port,
                                      "--no-webui",
                                      "--log-verbosity",
                                      "3",
                                      "--log-colors",
                                      "off",
                                      "--log-prefix",
                                      "--log-timestamps",
                                      "--jinja",
                                      "--alias",
                                      "tiny",
                                      "--ctx-size",
                                      "4096",
                                      "--parallel",
                                      "2",
                                      "--n-gpu-layers",
                                      "auto",
                                      "--fit",
                                      "on",
                                      "--n-gpu-layers",
                                      "0",
                                      "--device",
                                      "Vulkan0",
                                      "--batch-size",
                                      "512",
                                      "--ubatch-size",
                                      "128",
                                      "--no-mmap"}));
  // Entries are collected rather than looked up, so an inherited key left beside the new one would
  // show as a second element.
  std::vector<std::string> keys, tokens;
  for (const std::string& entry : record["env"].get<std::vector<std::string>>()) {
    if (entry.starts_with("LLAMA_API_KEY=")) keys.push_back(entry);
    if (entry.starts_with("TOVREL_PROVIDER_CONTROL_TOKEN=")) tokens.push_back(entry);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"LLAMA_API_KEY=" + engine.APIKey});
  EXPECT_TRUE(tokens.empty());

  const std::string log = tree_.read("agent.log");
  EXPECT_NE(log.find("\"msg\":\"managed backend starting\",\"pid\":" + std::to_string(engine.pid()) +
                     ",\"port\":" + port + ",\"model\":\"Tiny.GGUF\",\"device\":\"Vulkan0\""),
            std::string::npos)
      << log;

  auto client = loopbackInferenceHTTPClient();
  base::HttpRequest chat;
  chat.method = "POST";
  chat.url = engine.BaseURL + "/chat/completions";
  chat.headers = {{"Authorization", "Bearer " + engine.APIKey}, {"Content-Type", "application/json"}};
  chat.body = R"({"model":"tiny","messages":[{"role":"user","content":"Say hello"}]})";
  auto answer = client->perform(base::Context::background(), chat);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  auto body = base::json::parse(answer->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["choices"][0]["message"]["content"], "Hello from the local engine.");
  EXPECT_EQ((*body)["usage"]["prompt_tokens"], 2);
  // Setting the headers anew drops Authorization and leaves the rest of the request as it was, so
  // the 401 comes from the missing key.
  chat.headers = {{"Content-Type", "application/json"}};
  auto refused = client->perform(base::Context::background(), chat);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // Stop returns after the process has been reaped, so done() and the pid can be checked right
  // away, with no waiting in the test.
  EXPECT_EQ(errorOf(engine.Stop()), "");
  EXPECT_TRUE(engine.done().done());
  EXPECT_FALSE(engine.waitErr().has_value());  // it left on SIGINT by itself
  EXPECT_FALSE(alive(engine.pid()));
  EXPECT_EQ(errorOf(engine.Stop()), "");
}

TEST_F(EngineProcess, StopKillsAnEngineThatIgnoresSIGINT) {
  ManagedBackendOptions o = options();
  o.Environment["TOVREL_FAKE_LLAMA_IGNORE_SIGINT"] = "1";
  auto backend = StartManagedBackend(base::Context::background(), o);
  ASSERT_TRUE(backend) << backend.error().text();
  // The clock starts before both calls, which run at the same time. One does the work; the other
  // has to wait for its result and must not return early.
  const auto before = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_EQ(errorOf((*backend)->Stop()), ""); });
  EXPECT_EQ(errorOf((*backend)->Stop()), "");
  other.join();
  // At least 1.9 seconds must pass, the 2-second grace less 100 ms of slack. A shorter time would
  // mean that SIGINT was not given its chance before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - before, kBackendStopGrace - 100ms);
  ASSERT_TRUE((*backend)->waitErr().has_value());
  EXPECT_EQ((*backend)->waitErr()->text(), "signal: killed");
}

TEST_F(EngineProcess, FailedStartExplainsItselfWithoutSecrets) {
  // The home folder lies inside the tree, so the model path and the library path both begin with
  // it; the first must come out as a bare file name, the second under ~.
  const std::string home = tree_.mkdir("home");
  ScopedEnv homeVariable("HOME", home);
  ManagedBackendOptions o = options("home/models/tiny.gguf");
  o.Environment["TOVREL_FAKE_LLAMA_STDERR"] =
      "0.00.000.010 I load_backend: loaded CPU backend from " + home +
      "/lib/libggml-cpu.so\n"
      "0.00.000.020 E llama_model_load: error loading model: bad magic in {model} (key {api_key})\n"
      "0.00.000.030 E llama_model_load: error loading model: bad magic in {model} (key {api_key})\n"
      "terminate called after throwing an instance of 'std::runtime_error'\n"
      "  what():  failed to load model";
  o.Environment["TOVREL_FAKE_LLAMA_EXIT"] = "1";
  auto backend = StartManagedBackend(base::Context::background(), o);
  ASSERT_FALSE(backend);
  EXPECT_EQ(
      backend.error().text(),
      "llama-server exited before healthy: exit status 1: llama_model_load: error loading model: bad magic "
      "in "
      "tiny.gguf (key [redacted]) | terminate called after throwing an instance of 'std::runtime_error' | "
      "what(): failed to load model | last startup messages: load_backend: loaded CPU backend from "
      "~/lib/libggml-cpu.so");
  // A failed start returns no Backend to ask, so the key comes from the record of the child's
  // environment; 14 is the length of "LLAMA_API_KEY=".
  std::string key;
  for (const std::string& entry : started()["env"].get<std::vector<std::string>>()) {
    if (entry.starts_with("LLAMA_API_KEY=")) key = entry.substr(14);
  }
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(backend.error().text().find(key), std::string::npos);

  // With nothing captured, the message ends after the exit status, without a trailing colon.
  o.Environment.erase("TOVREL_FAKE_LLAMA_STDERR");
  backend = StartManagedBackend(base::Context::background(), o);
  EXPECT_EQ(errorOf(backend), "llama-server exited before healthy: exit status 1");
}

TEST_F(EngineProcess, HealthTimeLimitCarriesTheLastAnswer) {
  ManagedBackendOptions o = options();
  o.Environment["TOVREL_FAKE_LLAMA_LOADING_MS"] = "forever";
  o.HealthTimeout = 3s;  // room for the stand-in to come up and answer 503
  auto backend = StartManagedBackend(base::Context::background(), o);
  ASSERT_FALSE(backend);
  EXPECT_EQ(
      backend.error().text(),
      "wait for llama-server health: context deadline exceeded: last health check returned HTTP 503 (the "
      "engine is still loading the model): last startup messages: srv load_model: loading model 'tiny.gguf'");
  // The text wrapped around the error must not hide its kind from callers who test for it.
  EXPECT_TRUE(backend.error().isDeadlineExceeded());
  EXPECT_FALSE(alive(started()["pid"].get<pid_t>()));

  // An engine that never listens: no answer at all.
  o.Environment = {{"TOVREL_FAKE_LLAMA_HANG", "1"}};
  o.HealthTimeout = 1s;
  backend = StartManagedBackend(base::Context::background(), o);
  ASSERT_FALSE(backend);
  EXPECT_TRUE(backend.error().text().starts_with(
      "wait for llama-server health: context deadline exceeded: last health check: "))
      << backend.error().text();
}

TEST_F(EngineProcess, TheStartContextBoundsTheEnginesLife) {
  ManagedBackendOptions o = options();
  o.Environment["TOVREL_FAKE_LLAMA_IGNORE_SIGINT"] = "1";  // only a kill ends it
  {
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    auto backend = StartManagedBackend(ctx, o);
    ASSERT_TRUE(backend) << backend.error().text();
    // The start has already returned, so this shows that ctx keeps its hold on a healthy engine.
    // The kill comes from the context's end alone, before Stop is called.
    cancel();
    EXPECT_TRUE((*backend)->done().waitFor(30s));
    ASSERT_TRUE((*backend)->waitErr().has_value());
    EXPECT_EQ((*backend)->waitErr()->text(), "signal: killed");
    EXPECT_EQ(errorOf((*backend)->Stop()), "");
  }
  {
    o.Environment["TOVREL_FAKE_LLAMA_LOADING_MS"] = "forever";
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    // The first block left an argv file behind. If it stayed, the canceller would see it at once
    // and cancel before the new engine had written its own.
    ASSERT_TRUE(base::removeAll(argvFile()));
    std::thread canceller([&, cancel = cancel] {  // once the engine runs and answers 503
      // Waits up to 30 seconds (600 times 50 ms) for the record, then 200 ms more, time for a few
      // health polls. This needs its own thread because StartManagedBackend blocks until the
      // engine is healthy, which it never is here.
      for (int i = 0; i < 600 && !base::pathExists(argvFile()); ++i) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto backend = StartManagedBackend(ctx, o);
    // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a
    // thread that is still joinable would end the whole program.
    canceller.join();
    ASSERT_FALSE(backend);
    EXPECT_TRUE(backend.error().isCanceled());
    EXPECT_TRUE(backend.error().text().starts_with("wait for llama-server health: context canceled: "))
        << backend.error().text();
    EXPECT_FALSE(alive(started()["pid"].get<pid_t>()));
  }
}

TEST_F(EngineProcess, ChecksExecutableAndModelBeforeStarting) {
  const std::string real = tree_.write("models/real.gguf", "GGUF");
  tree_.link("models/link.gguf", real);
  tree_.mkdir("models/folder.gguf");
  // Same content as the accepted model, so only the extension can be the reason for the refusal.
  tree_.write("models/model.bin", "GGUF");
  const struct {
    const char* name;
    std::string model;
    std::string digest;
    std::string error;
  } cases[] = {
      // The engine of these cases exits at once: reaching it proves the model was accepted.
      {"link to a GGUF file", tree_.path("models/link.gguf"), "",
       "llama-server exited before healthy: exit status 3"},
      {"other extension", tree_.path("models/model.bin"), "",
       "managed backend currently supports only GGUF files"},
      {"folder", tree_.path("models/folder.gguf"), "", "model path must be a regular file"},
      {"missing", tree_.path("models/none.gguf"), "",
       "inspect model path: stat " + tree_.path("models/none.gguf") + ": no such file or directory"},
      {"wrong executable digest", real, std::string(64, '0'),
       "llama-server checksum mismatch: expected " + std::string(64, '0') + ", got " +
           base::sha256FileHex(kStandIn).value_or("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's options() is not used because it writes a model of its own, while these cases
    // need exact paths.
    ManagedBackendOptions o;
    o.LlamaServer = kStandIn;
    o.ModelPath = c.model;
    o.ExecutableSHA256 = c.digest;
    o.Environment = {{"TOVREL_FAKE_LLAMA_EXIT", "3"}};
    EXPECT_EQ(errorOf(StartManagedBackend(base::Context::background(), o)), c.error);
  }
}

TEST(EngineBackend, WithoutAProcessStopDoesNothing) {
  // Stop must return without waiting for done(), which does not end here.
  Backend backend;
  EXPECT_EQ(errorOf(backend.Stop()), "");
  EXPECT_FALSE(backend.done().done());
}

}  // namespace
}  // namespace tovrel::provider
