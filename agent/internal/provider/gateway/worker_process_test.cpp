#include "agent/internal/provider/gateway/worker_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/gateway/runner_test_harness.h"
#include "agent/internal/provider/worker/worker_hardening.h"
#include "agent/internal/provider/worker/worker_main.h"
#include "agent/internal/testing/fake_executor.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
namespace msgtype = protocol::msgtype;

// ---- the test binary as a stand-in worker ----
//
// Started with a worker flag, this test executable is a worker process whose executor is a
// stand-in on the worker's loop (payload key, sealed answers). The bootstrap's backend_url names a notes file
// the worker appends to; backend_model picks the behaviour of its start:
//   "serve" (the default), "silent" (never sends its hello), "short-key" (a 64-byte key in the
//   hello), "exit" (ends before its hello).
// Each request notes "started <id>". Request ids that begin with "garbage" are answered with a
// message that fails validation, ids that begin with "badchunk" with a chunk line whose ciphertext
// is too short, ids that begin with "lines" with ready chunk lines (one for an unknown request,
// one in the plain form, one with an escaped request id) and response_end. A request that is
// cancelled notes "cancelled <id>" and then fails as an engine call would, so the worker still
// answers with request_failed.

void appendNote(const std::string& path, const std::string& line) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) (void)base::writeAll(fd.get(), line + "\n");
}

std::string envNote(const char* name) {
  const char* v = std::getenv(name);
  return std::string(name) + "=" + (v ? v : "<unset>");
}

// A chunk line as the worker's encoder writes it (nothing in it is sealed: the proxy does not open
// chunks); with escapedID the first character of the request id is written as a \u escape.
std::string chunkLine(const std::string& id, uint64_t sequence, size_t ciphertextBytes,
                      bool escapedID = false) {
  Message m;
  m.Type = std::string(msgtype::kResponseChunk);
  m.RequestID = id;
  protocol::EncryptedResponseChunk d;
  d.Scheme = std::string(protocol::kPayloadScheme);
  d.Sequence = sequence;
  d.Nonce = std::string(12, 'n');
  d.Ciphertext = std::string(ciphertextBytes, 'c');
  d.AdditionalData = "ad";
  m.Chunk = protocol::ResponseChunk{d};
  std::string line = m.Encode();
  if (escapedID) {
    const std::string plain = "\"request_id\":\"" + id.substr(0, 1);
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(id[0]));
    line.replace(line.find(plain), plain.size(), "\"request_id\":\"" + std::string(escape));
  }
  return line;
}

// A chunk line written as the worker's relay hands it over: valid for the call only.
base::Status sendChunk(const ResponseSink& sink, std::string_view id, const std::string& line) {
  return sink.sendChunkLine(SharedResponse{msgtype::kResponseChunk, id, {}, line});
}

// The stand-in's answer to one request, on the worker's loop: its bytes fetched back from the
// stand-in's own echo server, so that they come as an engine's answer would (paused while the
// output is full), and sealed in pieces of 32 KiB; a cancellation is noted.
class StandInAnswer final : public LoopRequest {
 public:
  StandInAnswer(base::HttpLoop& loop, std::string notes, std::string id, ResponseSink sink,
                const RelayOutput& output, LoopDone done)
      : loop_(loop),
        notes_(std::move(notes)),
        id_(std::move(id)),
        sink_(std::move(sink)),
        output_(output),
        done_(std::move(done)) {}
  ~StandInAnswer() override {
    if (transfer_) loop_.abort(*transfer_);
  }

  // Sends response_start, then the answer in sealed pieces and response_end.
  void answer(const base::HttpClientOptions& options, const std::string& echoURL,
              protocol::RunRequest request, protocol::SecretBytes responseKey, std::string body) {
    request_ = std::move(request);
    responseKey_ = std::move(responseKey);
    Message start;
    start.Type = std::string(msgtype::kResponseStart);
    start.RequestID = id_;
    start.Start = protocol::ResponseStart{200, "application/json"};
    if (auto st = sink_.send(start); !st) return end(st);
    fetch_.method = "POST";
    fetch_.url = echoURL;
    fetch_.body = std::move(body);
    fetch_.onBody = [this](std::string_view data) {
      held_.append(data);
      return sealWhole();
    };
    auto started = loop_.start(
        options, fetch_, [this] { return !output_.full(); },
        [this](base::Result<base::HttpResponse> r) {
          transfer_.reset();
          if (!r) return end(base::fail(r.error()));
          if (auto st = seal(held_); !st) return end(st);
          Message last;
          last.Type = std::string(msgtype::kResponseEnd);
          last.RequestID = id_;
          last.End = protocol::ResponseEnd{};
          last.End->Usage = base::json::OJson{{"total_tokens", 1}};
          end(sink_.send(last));
        });
    if (!started) return end(base::fail(started.error()));
    transfer_ = *started;
  }
  // Ends the request with what the executor's work gave.
  void end(base::Status result) {
    if (!done_) return;
    LoopDone done = std::move(done_);
    done_ = nullptr;
    done(std::move(result));
  }

  void cancel(const base::Error&) override {
    if (!done_) return;
    if (transfer_) loop_.abort(*transfer_);
    transfer_.reset();
    appendNote(notes_, "cancelled " + id_);
    end(base::fail("local backend request failed"));  // as an engine call cut short would
  }
  void drained() override {
    if (transfer_ && !output_.full()) loop_.resume(*transfer_);
  }

 private:
  static constexpr size_t kPieceBytes = size_t{32} * 1024;

  // The whole pieces held go out.
  base::Status sealWhole() {
    size_t at = 0;
    for (; held_.size() - at >= kPieceBytes; at += kPieceBytes)
      TOVREL_TRYV(seal(std::string_view(held_).substr(at, kPieceBytes)));
    held_.erase(0, at);
    return {};
  }
  base::Status seal(std::string_view piece) {
    if (piece.empty()) return {};
    Message chunk;
    chunk.Type = std::string(msgtype::kResponseChunk);
    chunk.RequestID = id_;
    chunk.Chunk = protocol::ResponseChunk{TOVREL_TRY(protocol::EncryptResponse(
        responseKey_.view(), sequence_, piece, protocol::ResponseAdditionalData(id_, request_, sequence_)))};
    ++sequence_;
    return sink_.send(chunk);
  }

  base::HttpLoop& loop_;
  const std::string notes_;
  const std::string id_;
  const ResponseSink sink_;
  const RelayOutput& output_;
  LoopDone done_;
  protocol::RunRequest request_;
  protocol::SecretBytes responseKey_;
  base::HttpRequest fetch_;
  std::optional<base::HttpLoop::Id> transfer_;
  std::string held_;  // answer bytes short of a whole piece
  uint64_t sequence_ = 0;
};

// The worker's executor: a payload key of its own; each request is opened and checked as the
// product's executors do, and its body's "mode" picks what happens: "echo" (also without "mode")
// answers the body, or "answer_bytes" bytes of "x", in sealed pieces with usage
// {"total_tokens":1}; "hold" waits for its cancellation; "fail" fails as an engine call would;
// "refuse" answers request_failed ("backend_busy", retryable) itself.
class StandInExecutor : public WorkerExecutor {
 public:
  StandInExecutor(protocol::PayloadPrivateKey key, const WorkerRole& role, WorkerBackendConfig config,
                  std::unique_ptr<testing::HttpServer> echo)
      : key_(std::move(key)), role_(role), config_(std::move(config)), echo_(std::move(echo)) {
    echo_->handle("/echo", [](const testing::HttpServerRequest& request, testing::HttpResponseWriter& w) {
      w.respond(200, request.body);
    });
  }

  std::string PublicKey() const override {
    std::string key = key_.PublicKey();
    if (config_.BackendModel == "short-key") key.pop_back();
    return key;
  }
  base::Status Ready(const base::Context&) override { return {}; }
  base::Status Close() override { return {}; }

  base::Result<std::unique_ptr<LoopRequest>> Start(base::HttpLoop& loop, Message message,
                                                   const ResponseSink& sink, const RelayOutput& output,
                                                   LoopDone done) override {
    const std::string& id = message.RequestID;
    appendNote(config_.BackendURL, "started " + id);
    auto answer =
        std::make_unique<StandInAnswer>(loop, config_.BackendURL, id, sink, output, std::move(done));
    if (auto special = scripted(message, sink)) {
      answer->end(*special);
      return answer;
    }
    const RelayIdentity identity{
        role_.securityLevel, role_.executionVariant,         "stand-in requires an encrypted request",
        "stand-in executor", "local backend request failed", "local backend response failed"};
    protocol::DecryptedRequest opened =
        TOVREL_TRY(openRunRequest(message, key_, config_.Capabilities, identity));
    std::string mode = "echo";
    std::string body(opened.Body.view());
    auto parsed = base::json::parse(opened.Body.view());
    if (parsed && parsed->is_object()) {
      if (parsed->contains("mode") && (*parsed)["mode"].is_string())
        mode = (*parsed)["mode"].get<std::string>();
      if (parsed->contains("answer_bytes") && (*parsed)["answer_bytes"].is_number_integer())
        body.assign(static_cast<size_t>((*parsed)["answer_bytes"].get<int64_t>()), 'x');
    }
    if (mode == "hold") return answer;
    if (mode == "fail") return base::fail("fake engine call failed");
    if (mode == "refuse") {
      Message refused;
      refused.Type = std::string(msgtype::kRequestFailed);
      refused.RequestID = id;
      refused.Failure = protocol::RequestFailure{"backend_busy", "the engine is busy", true};
      answer->end(sink.send(refused));
      return answer;
    }
    answer->answer(client_->options(), echo_->url() + "/echo", *message.Request,
                   std::move(opened.ResponseKey), std::move(body));
    return answer;
  }

 private:
  // The answers picked by the request id; nothing for the others.
  static std::optional<base::Status> scripted(const Message& message, const ResponseSink& sink) {
    if (base::hasPrefix(message.RequestID, "garbage")) {
      Message wrong;
      wrong.Version = 3;
      wrong.Type = std::string(msgtype::kResponseStart);
      wrong.RequestID = message.RequestID;
      wrong.Start = protocol::ResponseStart{200, "application/json"};
      return sink.send(wrong);
    }
    if (base::hasPrefix(message.RequestID, "badchunk"))
      return sendChunk(sink, message.RequestID, chunkLine(message.RequestID, 0, 15));
    if (!base::hasPrefix(message.RequestID, "lines")) return std::nullopt;
    return [&]() -> base::Status {
      TOVREL_TRYV(sendChunk(sink, "nobody", chunkLine("nobody", 0, 32)));
      TOVREL_TRYV(sendChunk(sink, message.RequestID, chunkLine(message.RequestID, 0, 32)));
      TOVREL_TRYV(sendChunk(sink, message.RequestID, chunkLine(message.RequestID, 1, 32, true)));
      Message end;
      end.Type = std::string(msgtype::kResponseEnd);
      end.RequestID = message.RequestID;
      end.End = protocol::ResponseEnd{};
      return sink.send(end);
    }();
  }

  protocol::PayloadPrivateKey key_;
  const WorkerRole& role_;
  WorkerBackendConfig config_;
  std::unique_ptr<testing::HttpServer> echo_;  // answers a POST with its body
  std::shared_ptr<base::HttpClient> client_ = loopbackInferenceHTTPClient();
};

int runStandInWorker(WorkerKind kind) {
  if (!hardenWorkerProcess()) return 1;
  auto factory = [kind](const WorkerBackendConfig& config) -> base::Result<std::shared_ptr<WorkerExecutor>> {
    appendNote(config.BackendURL, "pid " + std::to_string(::getpid()));
    appendNote(config.BackendURL, "dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
    for (const char* name : {"TOVREL_MANAGED_WORKER_PROCESS", "TOVREL_CONNECTED_WORKER_PROCESS",
                             "TOVREL_PROVIDER_CONTROL_TOKEN"}) {
      appendNote(config.BackendURL, envNote(name));
    }
    if (config.BackendModel == "exit") return base::fail("stand-in worker ends before its hello");
    if (config.BackendModel == "silent") std::this_thread::sleep_for(1h);
    auto key = TOVREL_TRY(protocol::GeneratePayloadKey());
    testing::HttpServerOptions echoOptions;
    echoOptions.keepRequests = false;
    auto echo = TOVREL_TRY(testing::HttpServer::create(echoOptions));
    return std::make_shared<StandInExecutor>(std::move(key), workerRole(kind), config, std::move(echo));
  };
  auto served = serveWorkerProcess(base::Context::background(), kind, STDIN_FILENO, STDOUT_FILENO, factory);
  return served ? 0 : 1;
}

[[maybe_unused]] const bool kStandInWorker = [] {
  for (WorkerKind kind : {WorkerKind::kManaged, WorkerKind::kConnected}) {
    const char* flag = std::getenv(std::string(workerRole(kind).environmentFlag).c_str());
    if (flag != nullptr && std::string_view(flag) == "1") std::_Exit(runStandInWorker(kind));
  }
  return false;
}();

// ---- helpers of the tests ----

constexpr auto kWait = 20s;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "worker-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() { (void)base::removeAll(path_); }
  std::string file(const std::string& name) const { return base::joinPath(path_, name); }

 private:
  std::string path_;
};

// The notes a stand-in worker wrote, waiting until one starts with prefix.
std::optional<std::string> waitNote(const std::string& path, const std::string& prefix) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    auto text = base::readFileBounded(path, 1 << 20);
    if (text) {
      for (const auto& line : base::split(*text, "\n")) {
        if (base::hasPrefix(line, prefix)) return line;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

pid_t notedPid(const std::string& notes) {
  auto line = waitNote(notes, "pid ");
  return line ? static_cast<pid_t>(std::stol(line->substr(4))) : -1;
}

std::string selfPath() { return base::selfExecutable().value(); }

base::Result<std::shared_ptr<WorkerProcessExecutor>> startStandIn(const base::Context& ctx,
                                                                  const std::string& notes,
                                                                  const std::string& mode = "serve",
                                                                  WorkerKind kind = WorkerKind::kManaged,
                                                                  WorkerStartTiming timing = {}) {
  if (kind == WorkerKind::kConnected) {
    return startConnectedWorkerProcess(ctx, selfPath(), notes, "", mode, {"chat"}, true, timing);
  }
  return startManagedWorkerProcess(ctx, selfPath(), notes, "", mode, {"chat"}, timing);
}

// A run_request sealed to the worker's key; the body's "mode" tells the fake executor what to do.
Message sealedRequest(const ExecutionEnvironment& worker, const std::string& id, const std::string& body) {
  Message m;
  m.Type = std::string(msgtype::kRunRequest);
  m.RequestID = id;
  protocol::RunRequest r;
  r.ModelID = "ofr_model";
  r.SecurityLevel = worker.SecurityLevel();
  r.ExecutionVariant = worker.ExecutionVariant();
  auto sealed =
      protocol::SealRequest(worker.PublicKey(), body, protocol::RequestAdditionalData(id, r)).value();
  r.EncryptedPayload = sealed.Payload;
  m.Request = r;
  return m;
}

struct Relayed {
  std::vector<Message> messages;
  std::vector<std::string> lines;  // handed over as they lie in the proxy's read buffer
  std::vector<std::string> order;  // "record <type>" / "line <type> <id>"
  // Takes records only.
  ResponseSink send() { return ResponseSink(record()); }
  // Takes lines in the proxy's buffer too, as the gateway session does.
  ResponseSink sendLines() {
    return ResponseSink(record(), [this](SharedResponse&& r) {
      EXPECT_TRUE(r.keep) << "the line's buffer is kept alive";
      lines.emplace_back(r.line);
      order.push_back("line " + std::string(r.type) + " " + std::string(r.requestID));
      return base::Status{};
    });
  }
  ResponseSink::MessageFunc record() {
    return [this](const Message& m) {
      messages.push_back(m);
      order.push_back("record " + m.Type);
      return base::Status{};
    };
  }
};

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The state letter of /proc/<pid>/stat ('Z' for a killed worker nobody has collected yet).
char processState(pid_t pid) {
  auto stat = base::readFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return '?';
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? '?' : (*stat)[close + 2];
}

bool waitState(pid_t pid, char state) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until && processState(pid) != state)
    std::this_thread::sleep_for(5ms);
  return processState(pid) == state;
}

// ---- starting ----

TEST(WorkerProcess, FailedStartsLeaveNoWorker) {
  struct Case {
    const char* name;
    WorkerKind kind;
    std::string executable;
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"no executable", WorkerKind::kManaged, "", "serve", "managed worker executable is required"},
      {"no executable, connected", WorkerKind::kConnected, "", "serve",
       "connected worker executable is required"},
      {"missing executable", WorkerKind::kManaged, "/nonexistent/tovrel-agent", "serve",
       "start managed worker: fork/exec /nonexistent/tovrel-agent: no such file or directory"},
      {"ends before its hello", WorkerKind::kManaged, selfPath(), "exit",
       "read managed worker identity: EOF"},
      {"64-byte key", WorkerKind::kManaged, selfPath(), "short-key",
       "managed worker returned an invalid identity"},
      {"64-byte key, connected", WorkerKind::kConnected, selfPath(), "short-key",
       "connected worker returned an invalid identity"},
      {"no hello in time", WorkerKind::kManaged, selfPath(), "silent", "managed worker startup timed out"},
      {"no hello in time, connected", WorkerKind::kConnected, selfPath(), "silent",
       "connected worker startup timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string notes = dir.file("notes");
    // Only the silent worker waits for the time-out; a slow start (sanitizers) must not count.
    WorkerStartTiming timing;
    if (c.mode == "silent") timing.HelloTimeout = 2s;
    auto started = c.kind == WorkerKind::kManaged
                       ? startManagedWorkerProcess(base::Context::background(), c.executable, notes, "",
                                                   c.mode, {}, timing)
                       : startConnectedWorkerProcess(base::Context::background(), c.executable, notes, "",
                                                     c.mode, {}, true, timing);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    // A worker that got as far as its executor was killed and collected.
    if (c.executable == selfPath() && base::pathExists(notes)) {
      EXPECT_TRUE(processGone(notedPid(notes)));
    }
  }
}

TEST(WorkerProcess, StartEndsWithItsContext) {
  TempFolder dir;
  const std::string notes = dir.file("notes");
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread canceller([&, cancel = cancel] {
    notedPid(notes);
    cancel();
  });
  auto started = startStandIn(ctx, notes, "silent");
  canceller.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "context canceled");
  EXPECT_TRUE(processGone(notedPid(notes)));
}

TEST(WorkerProcess, RunsHardenedWithItsOwnEnvironment) {
  ::setenv("TOVREL_PROVIDER_CONTROL_TOKEN", "control-token-secret", 1);
  ::setenv("TOVREL_CONNECTED_WORKER_PROCESS", "1", 1);
  TempFolder dir;
  const std::string notes = dir.file("notes");
  auto worker = startStandIn(base::Context::background(), notes);
  ::unsetenv("TOVREL_PROVIDER_CONTROL_TOKEN");
  ::unsetenv("TOVREL_CONNECTED_WORKER_PROCESS");
  ASSERT_TRUE(worker) << worker.error().text();
  EXPECT_EQ((*worker)->PublicKey().size(), 65u);
  EXPECT_EQ((*worker)->SecurityLevel(), "shielded");
  EXPECT_EQ((*worker)->ExecutionVariant(), "native_managed");

  const std::string proc = "/proc/" + std::to_string((*worker)->pid());
  auto status = base::readFileBounded(proc + "/status", 1 << 16).value();
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nUmask:\t0077\n"), std::string::npos) << status;
  auto limits = base::readFileBounded(proc + "/limits", 1 << 16).value();
  bool coreOff = false;
  for (const auto& line : base::split(limits, "\n")) {
    if (base::hasPrefix(line, "Max core file size")) {
      auto fields = base::split(base::trimSpace(line.substr(18)), " ");
      std::erase(fields, "");
      coreOff = fields.size() >= 2 && fields[0] == "0" && fields[1] == "0";
    }
  }
  EXPECT_TRUE(coreOff) << limits;
  EXPECT_EQ(waitNote(notes, "dumpable "), "dumpable 0");
  EXPECT_EQ(waitNote(notes, "TOVREL_MANAGED_WORKER_PROCESS="), "TOVREL_MANAGED_WORKER_PROCESS=1");
  EXPECT_EQ(waitNote(notes, "TOVREL_CONNECTED_WORKER_PROCESS="), "TOVREL_CONNECTED_WORKER_PROCESS=<unset>");
  EXPECT_EQ(waitNote(notes, "TOVREL_PROVIDER_CONTROL_TOKEN="), "TOVREL_PROVIDER_CONTROL_TOKEN=<unset>");

  auto closed = (*worker)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "signal: killed");
  EXPECT_TRUE((*worker)->Close()) << "a second Close does nothing";
}

// ---- relaying ----

TEST(WorkerProcess, RelaysRequestsAndForwardsCancellation) {
  TempFolder dir;
  const std::string notes = dir.file("notes");
  auto worker = startStandIn(base::Context::background(), notes).value();

  Relayed echoed;
  ASSERT_TRUE(Execute(*worker, base::Context::background(),
                      sealedRequest(*worker, "r1", R"({"answer_bytes":40000})"), echoed.send()));
  std::vector<std::string> types;
  for (const auto& m : echoed.messages) types.push_back(m.Type);
  EXPECT_EQ(types,
            (std::vector<std::string>{"response_start", "response_chunk", "response_chunk", "response_end"}));

  // A request whose context ends sends cancel_request to the worker and returns the context's
  // error; the worker's late request_failed for it is dropped. A second Execute with an id in
  // flight fails at once.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  Relayed held;
  base::Status heldResult;
  std::thread holder([&, ctx = ctx] {
    heldResult = Execute(*worker, ctx, sealedRequest(*worker, "r2", R"({"mode":"hold"})"), held.send());
  });
  Relayed duplicate;
  EXPECT_TRUE(waitNote(notes, "started r2"));
  auto again =
      Execute(*worker, base::Context::background(), sealedRequest(*worker, "r2", "{}"), duplicate.send());
  cancel();
  holder.join();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "managed worker request already exists");
  ASSERT_FALSE(heldResult);
  EXPECT_EQ(heldResult.error().text(), "context canceled");
  EXPECT_EQ(waitNote(notes, "cancelled "), "cancelled r2");
  EXPECT_TRUE(held.messages.empty());

  // When the answer cannot be handed on, the worker is told to stop it.
  auto refusing = [](const Message&) { return base::Status(base::fail("gateway connection lost")); };
  auto cut = Execute(*worker, base::Context::background(),
                     sealedRequest(*worker, "r4", R"({"answer_bytes":33554432})"), refusing);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "gateway connection lost");
  EXPECT_TRUE(waitNote(notes, "cancelled r4"));

  // The proxy goes on serving after the dropped answers.
  Relayed refused;
  ASSERT_TRUE(Execute(*worker, base::Context::background(),
                      sealedRequest(*worker, "r3", R"({"mode":"refuse"})"), refused.send()));
  ASSERT_EQ(refused.messages.size(), 1u);
  EXPECT_EQ(refused.messages[0].Failure->Code, "backend_busy");
}

// Chunk lines in the plain form go on as they are; one for an unknown request is dropped; one the
// cheap reading leaves alone is decoded in full; a sender without the ready path gets records.
TEST(WorkerProcess, HandsChunkLinesOnAsTheyAre) {
  TempFolder dir;
  auto worker = startStandIn(base::Context::background(), dir.file("notes")).value();
  Relayed ready;
  ASSERT_TRUE(Execute(*worker, base::Context::background(), sealedRequest(*worker, "lines-1", "{}"),
                      ready.sendLines()));
  EXPECT_EQ(ready.order, (std::vector<std::string>{"line response_chunk lines-1", "record response_chunk",
                                                   "record response_end"}));
  ASSERT_EQ(ready.lines.size(), 1u);
  EXPECT_EQ(ready.lines[0], chunkLine("lines-1", 0, 32) + "\n");
  ASSERT_EQ(ready.messages.size(), 2u);
  EXPECT_EQ(ready.messages[0].RequestID, "lines-1");
  EXPECT_EQ(ready.messages[0].Chunk->EncryptedData->Sequence, 1u);

  Relayed records;
  ASSERT_TRUE(
      Execute(*worker, base::Context::background(), sealedRequest(*worker, "lines-2", "{}"), records.send()));
  EXPECT_EQ(records.order, (std::vector<std::string>{"record response_chunk", "record response_chunk",
                                                     "record response_end"}));
  EXPECT_EQ(records.messages[0].Chunk->EncryptedData->Ciphertext, std::string(32, 'c'));
}

TEST(WorkerProcess, InvalidLineKillsTheWorkerForGood) {
  struct Case {
    const char* requestID;
    const char* error;
  };
  for (const Case& c :
       {Case{"garbage-1", "connected worker protocol error: unsupported protocol version 3"},
        Case{"badchunk-1",
             "connected worker protocol error: response_chunk contains invalid encrypted data"}}) {
    SCOPED_TRACE(c.requestID);
    TempFolder dir;
    auto worker =
        startStandIn(base::Context::background(), dir.file("notes"), "serve", WorkerKind::kConnected).value();
    Relayed relayed;
    auto result = Execute(*worker, base::Context::background(), sealedRequest(*worker, c.requestID, "{}"),
                          relayed.sendLines());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_TRUE(relayed.order.empty());
    EXPECT_TRUE(waitState(worker->pid(), 'Z')) << "the worker was killed";

    auto later =
        Execute(*worker, base::Context::background(), sealedRequest(*worker, "r2", "{}"), relayed.send());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), c.error);
    EXPECT_TRUE(relayed.order.empty());
  }
}

TEST(WorkerProcess, EndOfItsContextKillsTheWorker) {
  TempFolder dir;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto worker = startStandIn(ctx, dir.file("notes")).value();
  cancel();
  ASSERT_TRUE(waitState(worker->pid(), 'Z'));
  Relayed relayed;
  base::Status result;
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    result =
        Execute(*worker, base::Context::background(), sealedRequest(*worker, "r1", "{}"), relayed.send());
    if (!result && result.error().text() == "managed worker stopped: EOF") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "managed worker stopped: EOF");
}

// An answer far longer than what waits for its reader: the pipe's reading waits for a slow
// receiver, or pauses while the session's connection has more than it takes at once, and goes on
// where it stopped; every byte arrives, in order.
TEST(WorkerProcess, LongAnswersArriveWholeThroughPauses) {
  TempFolder dir;
  auto worker = startStandIn(base::Context::background(), dir.file("notes")).value();
  size_t chunks = 0;
  std::vector<std::string> types;
  auto slow = [&](const Message& m) {
    if (m.Type == msgtype::kResponseChunk && chunks++ < 40) std::this_thread::sleep_for(2ms);
    if (types.empty() || types.back() != m.Type) types.push_back(m.Type);
    return base::Status{};
  };
  ASSERT_TRUE(Execute(*worker, base::Context::background(),
                      sealedRequest(*worker, "long-1", R"({"answer_bytes":4194304})"), slow));
  EXPECT_EQ(chunks, 128u);
  EXPECT_EQ(types, (std::vector<std::string>{"response_start", "response_chunk", "response_end"}));

  using namespace testhelp;
  RunnerHarness h;
  RunnerConfig config = h.config();
  config.Executor = worker;
  h.start(config);
  auto session = h.admit();
  ASSERT_TRUE(session->sendRunRequest("long-2", R"({"answer_bytes":16777216})"));
  // 16 MiB sealed, relayed and opened again: under a sanitizer on a busy machine that takes far
  // longer than the usual wait.
  auto answer = session->waitResponse("long-2", std::chrono::minutes(2)).value();
  EXPECT_TRUE(answer.problems.empty()) << base::join(answer.problems, "; ");
  EXPECT_EQ(answer.chunks, 512u);
  EXPECT_EQ(answer.body, std::string(16777216, 'x'));
  EXPECT_TRUE(answer.end);
}

// ---- through the gateway session ----

// A runner over a stand-in worker, on an admitted session of the fake gateway.
struct SessionOverStandIn {
  explicit SessionOverStandIn(int64_t maxConcurrency) {
    worker = startStandIn(base::Context::background(), notes).value();
    RunnerConfig config = h.config();
    config.Executor = worker;
    config.MaxConcurrency = maxConcurrency;
    h.start(config);
    session = h.admit();
  }
  auto parts() { return std::tie(notes, h, worker, session); }

  TempFolder dir;
  std::string notes = dir.file("notes");
  testhelp::RunnerHarness h;
  std::shared_ptr<WorkerProcessExecutor> worker;
  std::shared_ptr<testing::FakeGatewaySession> session;
};

TEST(WorkerProcess, ServesTheGatewaySessionEndToEnd) {
  using namespace testhelp;
  SessionOverStandIn t(4);
  auto [notes, h, worker, session] = t.parts();
  ASSERT_TRUE(session->hello()->PayloadEncryption);
  EXPECT_EQ(session->hello()->PayloadEncryption->PublicKey, worker->PublicKey());

  // Concurrent requests: one held, two answered (one across three sealed chunks).
  ASSERT_TRUE(session->sendRunRequest("held", R"({"mode":"hold"})"));
  ASSERT_TRUE(session->sendRunRequest("big", R"({"answer_bytes":70000})"));
  ASSERT_TRUE(session->sendRunRequest("small", R"({"hello":"worker"})"));
  auto big = session->waitResponse("big").value();
  EXPECT_TRUE(big.problems.empty()) << base::join(big.problems, "; ");
  EXPECT_EQ(big.start->StatusCode, 200);
  EXPECT_EQ(big.chunks, 3u);
  EXPECT_EQ(big.body, std::string(70000, 'x'));
  ASSERT_TRUE(big.end);
  EXPECT_EQ(base::json::dump(big.end->Usage), R"({"total_tokens":1})");
  auto small = session->waitResponse("small").value();
  EXPECT_TRUE(small.problems.empty());
  EXPECT_FALSE(small.failure);
  EXPECT_EQ(small.body, R"({"hello":"worker"})");

  // The worker reads the request as the gateway wrote it: line feeds between tokens, keys that
  // the records do not know.
  testing::FakeRunRequest spread;
  spread.rewrite = [](std::string& text) {
    text = "{\n  \"extra\": {\"ciphertext\": \"AAAA\"},\n" + text.substr(1, text.size() - 2) +
           ",\n  \"more\": [1,\n2]\n}\n";
  };
  ASSERT_TRUE(session->sendRunRequest("spread", R"({"hello":"lines"})", spread));
  auto spreadAnswer = session->waitResponse("spread").value();
  EXPECT_TRUE(spreadAnswer.problems.empty()) << base::join(spreadAnswer.problems, "; ");
  EXPECT_FALSE(spreadAnswer.failure);
  EXPECT_EQ(spreadAnswer.body, R"({"hello":"lines"})");

  // The gateway's cancel reaches the worker; nothing more is sent for that request.
  ASSERT_TRUE(session->sendCancel("held"));
  EXPECT_EQ(waitNote(notes, "cancelled "), "cancelled held");
  ASSERT_TRUE(session->sendRunRequest("after", "{}"));
  EXPECT_TRUE(session->waitResponse("after").value().end);
  EXPECT_FALSE(session->waitResponse("held", 300ms)) << "a cancelled request gets no answer";

  h.stop();
  EXPECT_TRUE(processGone(worker->pid())) << "closing the session's executor collected the worker";
}

// What ends a request while the worker serves it ends it on the loop: its deadline (the worker is
// told to cancel), and a gateway's cancel that races the answer's last chunk: the request then
// either ends whole or not at all, and its place is free before the next request arrives.
TEST(WorkerProcess, DeadlinesAndCancelsEndRequestsWhileTheyRun) {
  using namespace testhelp;
  SessionOverStandIn t(1);
  auto [notes, h, worker, session] = t.parts();

  ASSERT_TRUE(session->sendRunRequest("late", R"({"mode":"hold"})", due(nowMs() + 300)));
  auto late = session->waitResponse("late").value();
  ASSERT_TRUE(late.failure);
  EXPECT_EQ(late.failure->Code, "worker_error");
  EXPECT_TRUE(late.failure->Retryable);
  EXPECT_EQ(waitNote(notes, "cancelled "), "cancelled late");
  ASSERT_TRUE(h.waitStatus([](const RunnerStatus& st) { return st.RequestsFailed == 1; }));
  auto warned = h.log.lines("shielded worker request failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "context deadline exceeded");

  std::vector<std::string> raced;
  for (int i = 0; i < 40; ++i) {
    raced.push_back("race-" + std::to_string(i));
    ASSERT_TRUE(session->sendRunRequest(raced.back(), R"({"answer_bytes":40000})"));
    std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    ASSERT_TRUE(session->sendCancel(raced.back()));
  }
  ASSERT_TRUE(session->sendRunRequest("after", "{}"));
  auto after = session->waitResponse("after").value();
  ASSERT_FALSE(after.failure) << after.failure->Code;
  EXPECT_TRUE(after.end);
  // Each raced request's messages went out before the next one was taken.
  int64_t whole = 0;
  for (const auto& id : raced) {
    SCOPED_TRACE(id);
    auto r = session->waitResponse(id, 0ms);
    if (!r) continue;  // cancelled before its end: no answer, no failure
    EXPECT_FALSE(r->failure) << r->failure->Code;
    EXPECT_TRUE(r->end);
    EXPECT_TRUE(r->problems.empty()) << base::join(r->problems, "; ");
    EXPECT_EQ(r->body, std::string(40000, 'x'));
    whole++;
  }
  EXPECT_TRUE(h.waitStatus([&](const RunnerStatus& st) {
    return st.RequestsServed == whole + 1 && st.RequestsFailed == 1 && st.ActiveRequests == 0;
  }));
}

// A worker that dies, or breaks the protocol, while it serves a request can serve no more: the
// request in flight gets its request_failed, then the session closes and the run ends with the
// worker's reason, and the worker is collected.
TEST(WorkerProcess, AWorkerThatStopsFailsItsRequestAndEndsTheRun) {
  using namespace testhelp;
  struct Case {
    const char* requestID;
    bool kill;
    const char* reason;
  };
  for (const Case& c :
       {Case{"held", true, "managed worker stopped: EOF"},
        Case{"garbage-1", false, "managed worker protocol error: unsupported protocol version 3"}}) {
    SCOPED_TRACE(c.requestID);
    SessionOverStandIn t(2);
    auto [notes, h, worker, session] = t.parts();
    ASSERT_TRUE(session->sendRunRequest("other", R"({"mode":"hold"})"));
    ASSERT_TRUE(waitNote(notes, "started other"));
    ASSERT_TRUE(session->sendRunRequest(c.requestID, R"({"mode":"hold"})"));
    ASSERT_TRUE(waitNote(notes, std::string("started ") + c.requestID));
    if (c.kill) {
      ASSERT_EQ(::kill(worker->pid(), SIGKILL), 0);
    }

    auto result = h.waitResult();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), c.reason);
    auto closed = session->waitClosed();
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ((*closed)->code, 1000);
    for (const char* id : {"other", c.requestID}) {
      SCOPED_TRACE(id);
      auto r = session->waitResponse(id);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(r->failure);
      EXPECT_EQ(r->failure->Code, "worker_error");
      EXPECT_TRUE(r->failure->Retryable);
      EXPECT_FALSE(r->start);
    }
    EXPECT_EQ(h.runner->Snapshot().RequestsFailed, 2);
    auto warned = h.log.lines("shielded worker request failed");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0]["error"], c.reason);
    EXPECT_TRUE(processGone(worker->pid())) << "the run's end collected the worker";
  }
}

}  // namespace
}  // namespace tovrel::provider
