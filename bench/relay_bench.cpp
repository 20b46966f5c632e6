// Throughput of the worker's relay of an engine answer: a 16 MiB chat-completions answer from the
// fake OpenAI server, sealed piece by piece by the managed executor. Baseline in the same run:
// the same answer read by a plain loopback client. Measured:
//   - the executor alone, its chunks handed over as ready lines or as records;
//   - the whole worker loop (serveWorkerProcess with the managed executor) over a pipe pair, its
//     output read and decoded as the agent's proxy does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/process.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/provider/gateway/worker_process.h"
#include "agent/internal/provider/worker/managed_executor.h"
#include "agent/internal/provider/worker/worker_executor.h"
#include "agent/internal/provider/worker/worker_main.h"
#include "agent/internal/provider/worker/worker_protocol.h"
#include "agent/internal/testing/fake_gateway.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/sealed_exchange.h"
#include "bench/admitted_session.h"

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
constexpr const char* kModel = "model_bench";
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
constexpr size_t kShortStreamBytes = 16 * 1024;
constexpr size_t kLargeStreamBytes = 64 << 20;
constexpr size_t kConcurrentStreamBytes = 8 << 20;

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

void BM_PlainClientFromFakeServer(benchmark::State& state) {
  auto server = answeringServer();
  auto client = provider::loopbackInferenceHTTPClient();
  for (auto _ : state) {
    size_t got = 0;
    base::HttpRequest request;
    request.method = "POST";
    request.url = server->baseURL() + "/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"messages":[]})";
    request.onBody = [&got](std::string_view piece) {
      got += piece.size();
      return base::Status{};
    };
    auto response = client->perform(base::Context::background(), request);
    if (!response || got != answerSize()) state.SkipWithError("plain read failed");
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
  auto sendLine = [&encoded](std::string_view line) {
    encoded += line.size();
    return base::Status{};
  };
  provider::ResponseSink sink = lines ? provider::ResponseSink(send, sendLine) : provider::ResponseSink(send);
  uint64_t n = 0;
  for (auto _ : state) {
    auto exchange = testing::SealedExchange::create(executor->PublicKey(), "req-" + std::to_string(n++),
                                                    R"({"messages":[]})", "shielded", "native_managed")
                        .value();
    if (!executor->Execute(base::Context::background(), exchange.message, sink)) {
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

// ---- through the whole path: fake gateway -> Runner -> worker process -> fake engine ----

// The built agent, started as the managed worker in front of the fake engine, behind a runner on a
// fake gateway's admitted session.
struct RelayPath : bench::AdmittedSession {
  explicit RelayPath(const testing::FakeOpenAIServer& server) : RelayPath(startWorker(server)) {}

  // One streamed request; its answer as the gateway saw it, checked.
  std::optional<testing::FakeResponse> serve(size_t expectBytes) {
    const auto id = nextID();
    if (!session->sendRunRequest(id, kStreamRequest)) return std::nullopt;
    auto r = session->waitResponse(id, std::chrono::seconds(120));
    if (!r || !r->end || !r->problems.empty() || r->bodyBytes != expectBytes) return std::nullopt;
    return std::move(*r);
  }

  std::shared_ptr<provider::WorkerProcessExecutor> worker;

 private:
  static std::shared_ptr<provider::WorkerProcessExecutor> startWorker(
      const testing::FakeOpenAIServer& server) {
    return provider::startManagedWorkerProcess(base::Context::background(), TOVREL_BIN_DIR "/tovrel-agent",
                                               server.baseURL(), "", "engine-model", {"chat", "streaming"})
        .value();
  }
  static testing::FakeGatewayOptions checkingOnly() {
    testing::FakeGatewayOptions options;
    options.keepBodies =
        false;  // the checks stay; a 64 MiB body kept per answer would cost more than the relay
    return options;
  }
  explicit RelayPath(std::shared_ptr<provider::WorkerProcessExecutor> started)
      : AdmittedSession(started, kModel, {"chat", "streaming"}, checkingOnly()), worker(std::move(started)) {}
};

double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A plain client's streamed read of the fake engine's answer: time to the first body bytes, whole
// time, bytes.
struct PlainRead {
  double firstMs = 0;
  double totalMs = 0;
  size_t bytes = 0;
};
PlainRead plainStreamedRead(const testing::FakeOpenAIServer& server, base::HttpClient& client) {
  PlainRead out;
  base::HttpRequest request;
  request.method = "POST";
  request.url = server.baseURL() + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = kStreamRequest;
  const auto t0 = std::chrono::steady_clock::now();
  request.onBody = [&](std::string_view piece) {
    if (out.bytes == 0) out.firstMs = millis(std::chrono::steady_clock::now() - t0);
    out.bytes += piece.size();
    return base::Status{};
  };
  auto response = client.perform(base::Context::background(), request);
  out.totalMs = millis(std::chrono::steady_clock::now() - t0);
  if (!response) out.bytes = 0;
  return out;
}

// (a) A short streamed answer: time to its first sealed chunk at the gateway and to its end, with
// the same request sent straight to the engine in the same iteration. Medians over the run.
void BM_StreamedAnswerLatency(benchmark::State& state) {
  auto server = streamingServer(kShortStreamBytes);
  auto client = provider::loopbackInferenceHTTPClient();
  RelayPath path(*server);
  std::vector<double> plainFirst, plainTotal, relayFirst, relayTotal;
  for (auto _ : state) {
    auto plain = plainStreamedRead(*server, *client);
    auto relayed = path.serve(kShortStreamBytes);
    if (plain.bytes != kShortStreamBytes || !relayed) {
      state.SkipWithError("answer not served");
      return;
    }
    plainFirst.push_back(plain.firstMs);
    plainTotal.push_back(plain.totalMs);
    relayFirst.push_back(millis(relayed->firstChunkAt - relayed->sentAt));
    relayTotal.push_back(millis(relayed->endedAt - relayed->sentAt));
  }
  state.counters["plain_first_ms"] = median(plainFirst);
  state.counters["relay_first_ms"] = median(relayFirst);
  state.counters["added_first_ms"] = median(relayFirst) - median(plainFirst);
  state.counters["plain_total_ms"] = median(plainTotal);
  state.counters["relay_total_ms"] = median(relayTotal);
}
BENCHMARK(BM_StreamedAnswerLatency)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// (b) A 64 MiB streamed answer: read by a plain client, and relayed (opened at the gateway).
void BM_LargeStreamPlainClient(benchmark::State& state) {
  auto server = streamingServer(kLargeStreamBytes);
  auto client = provider::loopbackInferenceHTTPClient();
  for (auto _ : state) {
    if (plainStreamedRead(*server, *client).bytes != kLargeStreamBytes)
      state.SkipWithError("plain read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeStreamBytes));
}
BENCHMARK(BM_LargeStreamPlainClient)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeStreamRelayed(benchmark::State& state) {
  auto server = streamingServer(kLargeStreamBytes);
  RelayPath path(*server);
  size_t chunks = 0;
  for (auto _ : state) {
    auto r = path.serve(kLargeStreamBytes);
    if (!r) {
      state.SkipWithError("answer not served");
      return;
    }
    chunks += r->chunks;
  }
  state.counters["chunk_KiB"] =
      chunks > 0 ? static_cast<double>(state.iterations() * kLargeStreamBytes) / chunks / 1024 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeStreamBytes));
}
BENCHMARK(BM_LargeStreamRelayed)->UseRealTime()->Unit(benchmark::kMillisecond);

// The worker process and its proxy alone: the relayed texts are dropped where the session would
// write them to the gateway.
void BM_LargeStreamThroughProxy(benchmark::State& state) {
  auto server = streamingServer(kLargeStreamBytes);
  auto worker =
      provider::startManagedWorkerProcess(base::Context::background(), TOVREL_BIN_DIR "/tovrel-agent",
                                          server->baseURL(), "", "engine-model", {"chat", "streaming"})
          .value();
  size_t relayed = 0;
  provider::ExecutionEnvironment::SendFunc send(
      [&relayed](const protocol::Message& m) {
        relayed += m.Encode().size();
        return base::Status{};
      },
      [&relayed](provider::EncodedResponse&& r) {
        relayed += r.text.size();
        return base::Status{};
      });
  uint64_t n = 0;
  for (auto _ : state) {
    auto exchange = testing::SealedExchange::create(worker->PublicKey(), "req-" + std::to_string(n++),
                                                    kStreamRequest, "shielded", "native_managed")
                        .value();
    if (!worker->Execute(base::Context::background(), exchange.message, send))
      state.SkipWithError("relay failed");
  }
  benchmark::DoNotOptimize(relayed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeStreamBytes));
}
BENCHMARK(BM_LargeStreamThroughProxy)->UseRealTime()->Unit(benchmark::kMillisecond);

// (c) 32 streams at once through one worker: each stream's own MB/s (from its request to its end);
// the spread between the slowest and the fastest shows whether one held another up.
void BM_ConcurrentStreams(benchmark::State& state) {
  constexpr int kStreams = 32;
  auto server = streamingServer(kConcurrentStreamBytes);
  RelayPath path(*server);
  std::vector<double> slowest, fastest;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < kStreams; ++i) {
      ids.push_back(path.nextID());
      if (!path.session->sendRunRequest(ids.back(), kStreamRequest)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    std::vector<double> rates;
    for (const auto& id : ids) {
      auto r = path.session->waitResponse(id, std::chrono::seconds(120));
      if (!r || !r->end || !r->problems.empty() || r->bodyBytes != kConcurrentStreamBytes) {
        state.SkipWithError("answer not served");
        return;
      }
      rates.push_back(static_cast<double>(kConcurrentStreamBytes) / 1e6 /
                      std::chrono::duration<double>(r->endedAt - r->sentAt).count());
    }
    slowest.push_back(*std::min_element(rates.begin(), rates.end()));
    fastest.push_back(*std::max_element(rates.begin(), rates.end()));
  }
  state.counters["stream_min_MBps"] = median(slowest);
  state.counters["stream_max_MBps"] = median(fastest);
  state.counters["min_over_max"] = median(fastest) > 0 ? median(slowest) / median(fastest) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreams * kConcurrentStreamBytes));
}
BENCHMARK(BM_ConcurrentStreams)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// VmRSS of a process in KiB, from /proc/<pid>/status.
double residentKiB(pid_t pid) {
  auto status = base::readFileBounded("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!status) return -1;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtod(status->c_str() + at + 6, nullptr);
}

// (d) Resident memory of the agent (this process) and of the worker before and after 10,000
// short streamed requests, after a warm-up of 200.
void BM_MemoryOverManyRequests(benchmark::State& state) {
  auto server = streamingServer(kShortStreamBytes);
  RelayPath path(*server);
  for (int i = 0; i < 200; ++i) (void)path.serve(kShortStreamBytes);
  const double agentBefore = residentKiB(::getpid());
  const double workerBefore = residentKiB(path.worker->pid());
  for (auto _ : state) {
    for (int i = 0; i < 10'000; ++i) {
      if (!path.serve(kShortStreamBytes)) {
        state.SkipWithError("answer not served");
        return;
      }
    }
  }
  state.counters["agent_rss_before_KiB"] = agentBefore;
  state.counters["agent_rss_after_KiB"] = residentKiB(::getpid());
  state.counters["worker_rss_before_KiB"] = workerBefore;
  state.counters["worker_rss_after_KiB"] = residentKiB(path.worker->pid());
}
BENCHMARK(BM_MemoryOverManyRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
