// The relay's parts in this process, reaching into the worker's and the proxy's interfaces (the
// whole path from outside is bench/relay_bench.cpp). Throughput of the worker's relay of an engine
// answer: a 16 MiB chat-completions answer from the fake OpenAI server, sealed piece by piece by
// the managed executor. Baseline in the same run: the same answer read by a plain loopback client.
// Measured:
//   - the executor alone, its chunks handed over as chunk lines or as records;
//   - the whole worker loop (serveWorkerProcess with the managed executor) over a pipe pair, its
//     output read and decoded as the agent's proxy does;
//   - a 64 MiB streamed answer through a real worker process and its proxy, the relayed texts
//     dropped where the session would write them to the gateway.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent/internal/base/context.h"
#include "agent/internal/base/process.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/gateway/worker_process.h"
#include "agent/internal/provider/worker/managed_executor.h"
#include "agent/internal/provider/worker/worker_executor.h"
#include "agent/internal/provider/worker/worker_main.h"
#include "agent/internal/provider/workerproto/worker_protocol.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/sealed_exchange.h"

namespace {

using namespace tovrel;

constexpr size_t kAnswerBytes = 16 << 20;
constexpr size_t kServerPiece = 64 * 1024;

// The fake engine answering every chat request with the same 16 MiB JSON body.
std::unique_ptr<testing::FakeOpenAIServer> answeringServer() {
  auto server = testing::FakeOpenAIServer::create().value();
  testing::FakeReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.sharedBody = std::make_shared<const std::string>(R"({"pad":")" + std::string(kAnswerBytes - 40, 'p') +
                                                         R"(","usage":{"total_tokens":1}})");
  reply.sharedPieceBytes = kServerPiece;
  server->setChatHandler([reply](const testing::FakeChatRequest&) { return reply; });
  return server;
}

// Streamed answers: server-sent events of 1 KiB of content each, then "[DONE]", cut into pieces
// as an engine writes them.
constexpr const char* kStreamRequest =
    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

std::string streamedBody(size_t bytes) {
  const std::string event =
      "data: " + testing::FakeOpenAIServer::chatChunkJSON(std::string(1024, 't')) + "\n\n";
  const std::string done = "data: [DONE]\n\n";
  std::string body;
  body.reserve(bytes);
  while (body.size() + event.size() + done.size() <= bytes) body += event;
  body += std::string(bytes - body.size() - done.size(), '\n');  // blank lines between events
  body += done;
  return body;
}
constexpr size_t kShortStreamBytes = 16 * 1024;  // served in pieces of 1100 bytes
constexpr size_t kLargeStreamBytes = 64 << 20;

std::unique_ptr<testing::FakeOpenAIServer> streamingServer(size_t bytes) {
  testing::FakeOpenAIOptions options;
  options.keepRequests = false;  // a log of 10,000 requests would be the fake's memory, not the relay's
  auto server = testing::FakeOpenAIServer::create(options).value();
  testing::FakeReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.sharedBody = std::make_shared<const std::string>(streamedBody(bytes));
  reply.sharedPieceBytes = bytes <= kShortStreamBytes ? 1100 : kServerPiece;
  server->setChatHandler([reply](const testing::FakeChatRequest&) { return reply; });
  return server;
}

size_t answerSize() {
  return kAnswerBytes - 40 + std::string(R"({"pad":"","usage":{"total_tokens":1}})").size();
}

// Bytes of the answer to a chat request with this body, read by a plain client (0 on a failure).
size_t plainRead(const testing::FakeOpenAIServer& server, base::HttpClient& client, const std::string& body) {
  size_t got = 0;
  base::HttpRequest request;
  request.method = "POST";
  request.url = server.baseURL() + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.onBody = [&got](std::string_view piece) {
    got += piece.size();
    return base::Status{};
  };
  return client.perform(base::Context::background(), request) ? got : 0;
}

void BM_PlainClientFromFakeServer(benchmark::State& state) {
  auto server = answeringServer();
  auto client = provider::loopbackInferenceHTTPClient();
  for (auto _ : state) {
    if (plainRead(*server, *client, R"({"messages":[]})") != answerSize())
      state.SkipWithError("plain read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answerSize()));
}
BENCHMARK(BM_PlainClientFromFakeServer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The executor in-process; its messages are encoded (lines as they come, records with
// Message::Encode as a worker writing records would) and dropped.
void BM_ExecutorRelay(benchmark::State& state) {
  const bool lines = state.range(0) == 1;
  auto server = answeringServer();
  provider::ManagedBackendExecutorConfig config;
  config.BackendURL = server->baseURL();
  config.BackendModel = "engine-model";
  auto executor = provider::newManagedBackendExecutor(config).value();
  size_t encoded = 0;
  auto send = [&encoded](const protocol::Message& m) {
    encoded += m.Encode().size();
    return base::Status{};
  };
  auto sendLine = [&encoded](provider::SharedResponse&& r) {
    encoded += r.line.size();
    return base::Status{};
  };
  provider::ResponseSink sink = lines ? provider::ResponseSink(send, sendLine) : provider::ResponseSink(send);
  uint64_t n = 0;
  base::HttpLoop loop;  // kept with its connection, as the worker's is
  for (auto _ : state) {
    auto exchange = testing::SealedExchange::create(executor->PublicKey(), "req-" + std::to_string(n++),
                                                    R"({"messages":[]})", "shielded", "native_managed")
                        .value();
    if (!testing::runOnLoop(*executor, exchange.message, sink, base::Context::background(), &loop)) {
      state.SkipWithError("relay failed");
    }
  }
  benchmark::DoNotOptimize(encoded);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answerSize()));
}
BENCHMARK(BM_ExecutorRelay)->ArgName("lines")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The worker's own loop on a thread, fed and read through pipes like a worker process. With
// decode:1 each line is decoded and checked as the agent's proxy reads it; with decode:0 only the
// end of the answer is looked for, which leaves the worker's own cost.
void BM_WorkerRelay(benchmark::State& state) {
  const bool decode = state.range(0) == 1;
  base::ignoreSigpipe();
  auto server = answeringServer();
  int toWorker[2];
  int fromWorker[2];
  if (::pipe2(toWorker, O_CLOEXEC) != 0 || ::pipe2(fromWorker, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  base::UniqueFd input(toWorker[1]);
  base::UniqueFd output(fromWorker[0]);
  base::UniqueFd workerIn(toWorker[0]);
  base::UniqueFd workerOut(fromWorker[1]);
  std::thread worker([&] {
    (void)provider::serveWorkerProcess(base::Context::background(), provider::WorkerKind::kManaged,
                                       workerIn.get(), workerOut.get(), provider::managedWorkerExecutor);
    workerOut.reset();
  });

  provider::WorkerBootstrap bootstrap;
  bootstrap.Config.BackendURL = server->baseURL();
  bootstrap.Config.BackendModel = "engine-model";
  (void)provider::writeLine(input.get(), bootstrap.Encode(provider::WorkerKind::kManaged),
                            base::Context::background());
  provider::LineReader reader(output.get(), provider::kMaxWorkerOutputLineBytes);
  auto helloLine = reader.readLine(base::Context::background());
  auto hello = helloLine ? provider::WorkerHello::Decode(*helloLine)
                         : base::Result<provider::WorkerHello>(std::unexpected(helloLine.error()));
  if (!hello) {
    state.SkipWithError(("worker hello: " + hello.error().text()).c_str());
  } else {
    uint64_t n = 0;
    for (auto _ : state) {
      auto exchange = testing::SealedExchange::create(hello->PublicKey, "req-" + std::to_string(n++),
                                                      R"({"messages":[]})", "shielded", "native_managed")
                          .value();
      (void)provider::writeLine(input.get(), exchange.message.Encode(), base::Context::background());
      bool ended = false;
      while (!ended) {
        auto line = reader.readLine(base::Context::background());
        if (!line) {
          state.SkipWithError("worker output ended");
          break;
        }
        if (!decode) {
          ended = line->find("\"type\":\"response_chunk\"") == std::string_view::npos &&
                  line->find("\"type\":\"response_start\"") == std::string_view::npos;
          continue;
        }
        auto m = protocol::DecodeMessage(*line);  // as the agent's proxy reads each line
        if (!m || !m->Validate()) {
          state.SkipWithError("bad worker line");
          break;
        }
        ended = m->Type == protocol::msgtype::kResponseEnd || m->Type == protocol::msgtype::kRequestFailed;
        if (m->Type == protocol::msgtype::kRequestFailed) state.SkipWithError("request failed");
      }
      if (!ended) break;
    }
  }
  input.reset();  // the worker sees the end of its input and returns
  worker.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answerSize()));
}
BENCHMARK(BM_WorkerRelay)->ArgName("decode")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline of the next: the same streamed answer read by a plain client.
void BM_LargeStreamPlainClient(benchmark::State& state) {
  auto server = streamingServer(kLargeStreamBytes);
  auto client = provider::loopbackInferenceHTTPClient();
  for (auto _ : state) {
    if (plainRead(*server, *client, kStreamRequest) != kLargeStreamBytes)
      state.SkipWithError("plain read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeStreamBytes));
}
BENCHMARK(BM_LargeStreamPlainClient)->UseRealTime()->Unit(benchmark::kMillisecond);

// The worker process and its proxy alone: the relayed texts are dropped where the session would
// write them to the gateway.
void BM_LargeStreamThroughProxy(benchmark::State& state) {
  auto server = streamingServer(kLargeStreamBytes);
  auto worker =
      provider::startManagedWorkerProcess(base::Context::background(), TOVREL_BIN_DIR "/tovrel-agent",
                                          server->baseURL(), "", "engine-model", {"chat", "streaming"})
          .value();
  size_t relayed = 0;
  provider::ResponseSink send(
      [&relayed](const protocol::Message& m) {
        relayed += m.Encode().size();
        return base::Status{};
      },
      [&relayed](provider::SharedResponse&& r) {
        relayed += r.line.size();
        return base::Status{};
      });
  uint64_t n = 0;
  for (auto _ : state) {
    auto exchange = testing::SealedExchange::create(worker->PublicKey(), "req-" + std::to_string(n++),
                                                    kStreamRequest, "shielded", "native_managed")
                        .value();
    if (!provider::Execute(*worker, base::Context::background(), exchange.message, send))
      state.SkipWithError("relay failed");
  }
  benchmark::DoNotOptimize(relayed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeStreamBytes));
}
BENCHMARK(BM_LargeStreamThroughProxy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
