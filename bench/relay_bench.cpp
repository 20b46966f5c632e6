// The relay measured from outside: the agent's side (the real Runner over a real managed worker
// process) in a process of its own, the fake gateway (opening and checking every chunk on threads
// of its own) and an engine stand-in in this driver process, over plain ws and loopback HTTP.
// Each figure has its baseline in the same run: a plain client reading the same answer from the
// same engine stand-in. Times are the gateway's (sent: the run_request handed to its socket; a
// chunk: when its connection had read it) and the stand-in's (a client's close seen at once).
//   BM_FirstChunk         added time to the first sealed chunk, median and p99
//   BM_TokenRhythm        one token-sized write every 20 ms: one chunk per write at the gateway,
//                         and the jitter of their arrival against the plain client's
//   BM_LargeStream        64 MiB answer: MB/s against the plain client; CPU per ~32 KiB chunk
//   BM_TokenCpu           CPU per token-sized chunk (16 streams at a 20 ms rhythm)
//   BM_Concurrency        p99 of 64 requests at once against one at a time
//   BM_ThreadsPerRequest  threads started per request in warm 64-wide waves, and their peak
//   BM_RefusalOverCapacity  time to no_capacity with every slot taken
//   BM_CancelToEngineClose  cancel_request to the engine's connection closed, quiet and busy
//   BM_WorkerMemory       resident memory of the worker and the agent's side after 64-wide waves
//   BM_LargeBodies        1, 8 and 64 sealed bodies of 30 MiB in flight at once (the engine holds its
//                         answers until it has read them all): the peak resident memory of the agent's
//                         side and of the worker over their idle figure, per request, against the
//                         run_request's size on the wire (agent) and the body's size (worker); with
//                         width 0, one run_request of 47 MiB whose sealed body is over the limit
// CPU is the agent side's and the worker's together, from their process CPU clocks; threads and
// memory from /proc. Run: build/release/bin/relay_bench (the agent side is
// build/release/bin/relay_bench_agent, which starts build/release/bin/tovrel-agent as the worker).
// The relay's parts in-process: bench/relay_parts_bench.cpp.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/provider/common/loopback.h"
#include "bench/relay_scene.h"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using bench::Clock;
using bench::EngineScript;
using bench::millis;
using bench::quantile;
using bench::RelayScene;

constexpr size_t kTokenEvent = 160;  // a server-sent event of one or two tokens
constexpr auto kTokenInterval = 20ms;

EngineScript tokens(size_t pieces, std::chrono::microseconds interval = kTokenInterval) {
  EngineScript s;
  s.pieceBytes = kTokenEvent;
  s.pieces = pieces;
  s.interval = interval;
  return s;
}

EngineScript bulk(size_t pieceBytes, size_t pieces) {
  EngineScript s;
  s.pieceBytes = pieceBytes;
  s.pieces = pieces;
  return s;
}

std::unique_ptr<RelayScene> scene(benchmark::State& state, EngineScript script,
                                  testing::FakeGatewayOptions gateway = {}) {
  RelayScene::Options options;
  options.script = script;
  gateway.keepBodies = false;  // the checks stay; kept bodies would be the gateway's memory
  options.gateway = std::move(gateway);
  auto s = RelayScene::create(std::move(options));
  if (!s) {
    state.SkipWithError(("relay scene: " + s.error().text()).c_str());
    return nullptr;
  }
  return std::move(*s);
}

#define TOVREL_BENCH_CHECK(cond, text) \
  if (!(cond)) {                       \
    state.SkipWithError(text);         \
    return;                            \
  }

double cpuOfAgentAndWorker(const RelayScene& s) {
  return bench::cpuSeconds(s.agent->agentPid()) + bench::cpuSeconds(s.agent->workerPid());
}

// ---- first chunk ----

void BM_FirstChunk(benchmark::State& state) {
  auto s = scene(state, tokens(4, 0us));
  if (!s) return;
  auto client = provider::loopbackInferenceHTTPClient();
  std::vector<double> plain, relayed;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      auto p = bench::plainRead(*client, s->engine->baseURL(), "plain");
      TOVREL_BENCH_CHECK(p.ok && !p.pieceMs.empty(), "plain read failed");
      plain.push_back(p.pieceMs.front());
      const auto id = s->nextID();
      TOVREL_BENCH_CHECK(s->send(id), "send failed");
      auto r = s->answer(id);
      TOVREL_BENCH_CHECK(r, r.error().text().c_str());
      relayed.push_back(millis(r->firstChunkAt - r->sentAt));
    }
  }
  state.counters["plain_p50_ms"] = quantile(plain, 0.5);
  state.counters["plain_p99_ms"] = quantile(plain, 0.99);
  state.counters["relay_p50_ms"] = quantile(relayed, 0.5);
  state.counters["relay_p99_ms"] = quantile(relayed, 0.99);
  state.counters["added_p50_ms"] = quantile(relayed, 0.5) - quantile(plain, 0.5);
  state.counters["added_p99_ms"] = quantile(relayed, 0.99) - quantile(plain, 0.99);
}
BENCHMARK(BM_FirstChunk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- token rhythm ----

// Deviations of the gaps between successive writes (the pieces, then "[DONE]") from the
// stand-in's interval, in ms.
std::vector<double> jitter(const std::vector<double>& arrivals) {
  std::vector<double> out;
  const double step = std::chrono::duration<double, std::milli>(kTokenInterval).count();
  for (size_t i = 1; i < arrivals.size(); ++i) out.push_back(std::abs(arrivals[i] - arrivals[i - 1] - step));
  return out;
}

void BM_TokenRhythm(benchmark::State& state) {
  constexpr size_t kPieces = 50;
  testing::FakeGatewayOptions g;
  g.keepChunkTimes = true;
  auto s = scene(state, tokens(kPieces), g);
  if (!s) return;
  auto client = provider::loopbackInferenceHTTPClient();
  std::vector<double> plainJitter, relayJitter;
  size_t writes = 0, chunks = 0, wholeChunks = 0;
  for (auto _ : state) {
    for (int round = 0; round < 6; ++round) {
      // The plain client and the relay read the same rhythm at the same time.
      bench::PlainRead p;
      std::thread plainThread([&] { p = bench::plainRead(*client, s->engine->baseURL(), "plain"); });
      const auto id = s->nextID();
      const bool sent = static_cast<bool>(s->send(id));
      auto r = s->answer(id);
      plainThread.join();
      TOVREL_BENCH_CHECK(sent && r, sent ? r.error().text().c_str() : "send failed");
      TOVREL_BENCH_CHECK(p.ok, "plain read failed");
      std::vector<double> arrivals;
      for (auto at : r->chunkArrivals) arrivals.push_back(millis(at - r->sentAt));
      for (double j : jitter(arrivals)) relayJitter.push_back(j);
      for (double j : jitter(p.pieceMs)) plainJitter.push_back(j);
      writes += s->script().writes();
      chunks += r->chunks;
      const size_t piece = s->script().pieceBytes;
      wholeChunks += static_cast<size_t>(std::count(r->chunkBytes.begin(), r->chunkBytes.end(), piece));
    }
  }
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["chunks"] = static_cast<double>(chunks);
  // One chunk per write: every token write arrived as a chunk of exactly its bytes.
  state.counters["one_chunk_per_write"] = chunks == writes && wholeChunks == writes - writes / (kPieces + 1);
  state.counters["plain_jitter_p50_ms"] = quantile(plainJitter, 0.5);
  state.counters["plain_jitter_p99_ms"] = quantile(plainJitter, 0.99);
  state.counters["relay_jitter_p50_ms"] = quantile(relayJitter, 0.5);
  state.counters["relay_jitter_p99_ms"] = quantile(relayJitter, 0.99);
  state.counters["relay_jitter_max_ms"] = quantile(relayJitter, 1);
}
BENCHMARK(BM_TokenRhythm)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- 64 MiB ----

void BM_LargeStream(benchmark::State& state) {
  const EngineScript script = bulk(64 * 1024, 1024);
  auto s = scene(state, script);
  if (!s) return;
  auto client = provider::loopbackInferenceHTTPClient();
  std::vector<double> plainMBps, relayMBps;
  double plainCpu = 0, relayCpu = 0, agentCpu = 0;
  size_t plainBytes = 0, chunks = 0, bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto p = bench::plainRead(*client, s->engine->baseURL(), "plain");
      TOVREL_BENCH_CHECK(p.ok && p.bytes == script.bodyBytes(), "plain read failed");
      plainMBps.push_back(static_cast<double>(p.bytes) / 1e3 / p.totalMs);
      plainCpu += p.cpuMs / 1e3;
      plainBytes += p.bytes;

      const double agent0 = bench::cpuSeconds(s->agent->agentPid());
      const double both0 = cpuOfAgentAndWorker(*s);
      const auto id = s->nextID();
      TOVREL_BENCH_CHECK(s->send(id), "send failed");
      auto r = s->answer(id);
      TOVREL_BENCH_CHECK(r, r.error().text().c_str());
      relayCpu += cpuOfAgentAndWorker(*s) - both0;
      agentCpu += bench::cpuSeconds(s->agent->agentPid()) - agent0;
      relayMBps.push_back(static_cast<double>(r->bodyBytes) / 1e3 / millis(r->endedAt - r->sentAt));
      chunks += r->chunks;
      bytes += r->bodyBytes;
    }
  }
  const double plain = quantile(plainMBps, 0.5), relay = quantile(relayMBps, 0.5);
  state.counters["plain_MBps"] = plain;
  state.counters["relay_MBps"] = relay;
  state.counters["relay_over_plain"] = plain > 0 ? relay / plain : 0;
  state.counters["chunk_KiB"] =
      chunks > 0 ? static_cast<double>(bytes) / static_cast<double>(chunks) / 1024 : 0;
  state.counters["cpu_us_per_chunk"] = chunks > 0 ? relayCpu * 1e6 / static_cast<double>(chunks) : 0;
  state.counters["agent_cpu_us_per_chunk"] = chunks > 0 ? agentCpu * 1e6 / static_cast<double>(chunks) : 0;
  // The plain client's CPU for as many bytes as one relayed chunk carried on average.
  state.counters["plain_cpu_us_per_chunk_bytes"] =
      chunks > 0 && plainBytes > 0
          ? plainCpu * 1e6 * (static_cast<double>(bytes) / static_cast<double>(chunks)) /
                static_cast<double>(plainBytes)
          : 0;
}
BENCHMARK(BM_LargeStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- CPU per token chunk ----

void BM_TokenCpu(benchmark::State& state) {
  constexpr int kStreams = 16;
  constexpr size_t kPieces = 100;
  auto s = scene(state, tokens(kPieces));
  if (!s) return;
  double relayCpu = 0, agentCpu = 0, plainCpu = 0;
  size_t chunks = 0, plainPieces = 0, writes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      // Plain clients, one thread each, then the same streams relayed.
      std::vector<bench::PlainRead> reads(kStreams);
      std::vector<std::thread> threads;
      for (int i = 0; i < kStreams; ++i) {
        threads.emplace_back([&, i] {
          auto client = provider::loopbackInferenceHTTPClient();
          reads[static_cast<size_t>(i)] = bench::plainRead(*client, s->engine->baseURL(), "plain");
        });
      }
      for (auto& t : threads) t.join();
      for (const auto& p : reads) {
        TOVREL_BENCH_CHECK(p.ok, "plain read failed");
        plainCpu += p.cpuMs / 1e3;
        plainPieces += p.pieceMs.size();
      }

      const double agent0 = bench::cpuSeconds(s->agent->agentPid());
      const double both0 = cpuOfAgentAndWorker(*s);
      std::vector<std::string> ids;
      for (int i = 0; i < kStreams; ++i) {
        ids.push_back(s->nextID());
        TOVREL_BENCH_CHECK(s->send(ids.back()), "send failed");
      }
      for (const auto& id : ids) {
        auto r = s->answer(id);
        TOVREL_BENCH_CHECK(r, r.error().text().c_str());
        chunks += r->chunks;
        writes += s->script().writes();
      }
      relayCpu += cpuOfAgentAndWorker(*s) - both0;
      agentCpu += bench::cpuSeconds(s->agent->agentPid()) - agent0;
    }
  }
  state.counters["chunks_per_write"] =
      writes > 0 ? static_cast<double>(chunks) / static_cast<double>(writes) : 0;
  state.counters["cpu_us_per_chunk"] = chunks > 0 ? relayCpu * 1e6 / static_cast<double>(chunks) : 0;
  state.counters["agent_cpu_us_per_chunk"] = chunks > 0 ? agentCpu * 1e6 / static_cast<double>(chunks) : 0;
  state.counters["plain_cpu_us_per_piece"] =
      plainPieces > 0 ? plainCpu * 1e6 / static_cast<double>(plainPieces) : 0;
}
BENCHMARK(BM_TokenCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- 64 at once against 1 ----

struct Timings {
  std::vector<double> first, total;
};

// `width` requests sent at once, their answers awaited; false (with the state skipped) on a fault.
bool wave(benchmark::State& state, RelayScene& s, int width, Timings* t) {
  std::vector<std::string> ids;
  for (int i = 0; i < width; ++i) {
    ids.push_back(s.nextID());
    if (!s.send(ids.back())) {
      state.SkipWithError("send failed");
      return false;
    }
  }
  for (const auto& id : ids) {
    auto r = s.answer(id);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return false;
    }
    if (t != nullptr) {
      t->first.push_back(millis(r->firstChunkAt - r->sentAt));
      t->total.push_back(millis(r->endedAt - r->sentAt));
    }
  }
  return true;
}

void BM_Concurrency(benchmark::State& state) {
  auto s = scene(state, bulk(1024, 8));
  if (!s) return;
  Timings one, many;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      if (!wave(state, *s, 64, nullptr)) return;  // warm: the 64 places have served once
    }
    // Alternating, so that both see the same machine.
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < 40; ++i) {
        if (!wave(state, *s, 1, &one)) return;
      }
      for (int i = 0; i < 2; ++i) {
        if (!wave(state, *s, 64, &many)) return;
      }
    }
  }
  state.counters["p99_at_1_ms"] = quantile(one.total, 0.99);
  state.counters["p99_at_64_ms"] = quantile(many.total, 0.99);
  state.counters["p99_ratio"] = quantile(many.total, 0.99) / quantile(one.total, 0.99);
  state.counters["first_p99_at_1_ms"] = quantile(one.first, 0.99);
  state.counters["first_p99_at_64_ms"] = quantile(many.first, 0.99);
  state.counters["first_p99_ratio"] = quantile(many.first, 0.99) / quantile(one.first, 0.99);
  state.counters["p50_at_1_ms"] = quantile(one.total, 0.5);
  state.counters["p50_at_64_ms"] = quantile(many.total, 0.5);
}
BENCHMARK(BM_Concurrency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Answers of five tokens 20 ms apart (about 80 ms each), so that any thread a request starts
// lives long past the watch's sampling period.
void BM_ThreadsPerRequest(benchmark::State& state) {
  auto s = scene(state, tokens(5));
  if (!s) return;
  constexpr int kWaves = 5;
  std::vector<bench::ThreadWatch::Result> seen;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      if (!wave(state, *s, 64, nullptr)) return;
    }
    bench::ThreadWatch watch({s->agent->agentPid(), s->agent->workerPid()});
    for (int i = 0; i < kWaves; ++i) {
      if (!wave(state, *s, 64, nullptr)) return;
    }
    seen = watch.stop();
  }
  const double requests = 64.0 * kWaves;
  state.counters["agent_started_per_request"] = seen[0].started / requests;
  state.counters["worker_started_per_request"] = seen[1].started / requests;
  state.counters["agent_threads_peak"] = seen[0].peak;
  state.counters["worker_threads_peak"] = seen[1].peak;
  state.counters["agent_threads_idle"] = bench::threadCount(s->agent->agentPid());
  state.counters["worker_threads_idle"] = bench::threadCount(s->agent->workerPid());
}
BENCHMARK(BM_ThreadsPerRequest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- refusal over capacity ----

void BM_RefusalOverCapacity(benchmark::State& state) {
  auto s = scene(state, tokens(2, 0us));
  if (!s) return;
  auto client = provider::loopbackInferenceHTTPClient();
  std::vector<double> refusal, plain;
  bool allRefused = true;
  for (auto _ : state) {
    EngineScript stall = tokens(1, 0us);
    stall.endless = true;  // the first token, then nothing until the client goes away
    s->setScript(stall);
    std::vector<std::string> held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(s->nextID());
      TOVREL_BENCH_CHECK(s->send(held.back()), "send failed");
    }
    const auto until = Clock::now() + 30s;
    while (s->engine->openAnswers() < 64 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    TOVREL_BENCH_CHECK(s->engine->openAnswers() == 64, "the 64 requests did not reach the engine");
    for (int i = 0; i < 100; ++i) {
      const auto id = s->nextID();
      TOVREL_BENCH_CHECK(s->send(id), "send failed");
      auto r = s->session->waitResponse(id);
      TOVREL_BENCH_CHECK(r, r.error().text().c_str());
      allRefused = allRefused && r->failure && r->failure->Code == "no_capacity";
      refusal.push_back(millis(r->endedAt - r->sentAt));
    }
    for (const auto& id : held) TOVREL_BENCH_CHECK(s->session->sendCancel(id), "cancel failed");
    for (const auto& id : held)
      TOVREL_BENCH_CHECK(s->engine->waitDone(id, 30s), "a held request did not end");
    // Scale: a plain client's whole short answer.
    s->setScript(tokens(2, 0us));
    for (int i = 0; i < 100; ++i) {
      auto p = bench::plainRead(*client, s->engine->baseURL(), "plain");
      TOVREL_BENCH_CHECK(p.ok, "plain read failed");
      plain.push_back(p.totalMs);
    }
  }
  state.counters["all_no_capacity"] = allRefused;
  state.counters["refusal_p50_ms"] = quantile(refusal, 0.5);
  state.counters["refusal_p99_ms"] = quantile(refusal, 0.99);
  state.counters["plain_answer_p50_ms"] = quantile(plain, 0.5);
}
BENCHMARK(BM_RefusalOverCapacity)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- cancel to the engine's connection closed ----

// busy:1 keeps 32 other token streams going meanwhile.
void BM_CancelToEngineClose(benchmark::State& state) {
  const bool busy = state.range(0) == 1;
  auto s = scene(state, tokens(2, 0us));
  if (!s) return;
  EngineScript endless = tokens(1);
  endless.endless = true;  // a token every 20 ms until the client goes away
  s->setScript(endless);
  std::vector<std::string> background;
  if (busy) {
    for (int i = 0; i < 32; ++i) {
      background.push_back(s->nextID());
      TOVREL_BENCH_CHECK(s->send(background.back()), "send failed");
    }
  }
  std::vector<double> toClose;
  for (auto _ : state) {
    for (int i = 0; i < 60; ++i) {
      const auto id = s->nextID();
      TOVREL_BENCH_CHECK(s->send(id), "send failed");
      TOVREL_BENCH_CHECK(s->engine->waitStarted(id, 10s), "the request did not reach the engine");
      std::this_thread::sleep_for(30ms);  // the answer is under way
      const auto cancelAt = Clock::now();
      TOVREL_BENCH_CHECK(s->session->sendCancel(id), "cancel failed");
      auto done = s->engine->waitDone(id, 10s);
      TOVREL_BENCH_CHECK(done && done->clientClosed, "the engine's connection was not closed");
      toClose.push_back(millis(done->closedAt - cancelAt));
    }
  }
  for (const auto& id : background) (void)s->session->sendCancel(id);
  for (const auto& id : background) (void)s->engine->waitDone(id, 10s);
  state.counters["close_p50_ms"] = quantile(toClose, 0.5);
  state.counters["close_p99_ms"] = quantile(toClose, 0.99);
  state.counters["close_max_ms"] = quantile(toClose, 1);
}
BENCHMARK(BM_CancelToEngineClose)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- worker memory ----

// Ten waves of 64 answers of KiB:16 (1 KiB writes) or KiB:1024 (32 KiB writes): resident memory
// after the scene's warm-up, after the waves, and 2 s later.
void BM_WorkerMemory(benchmark::State& state) {
  const bool large = state.range(0) >= 1024;
  auto s = scene(state, large ? bulk(32 * 1024, 32) : bulk(1024, 16));
  if (!s) return;
  const double workerStart = bench::residentKiB(s->agent->workerPid());
  const double agentStart = bench::residentKiB(s->agent->agentPid());
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      if (!wave(state, *s, 64, nullptr)) return;
    }
  }
  const double workerAfter = bench::residentKiB(s->agent->workerPid());
  const double agentAfter = bench::residentKiB(s->agent->agentPid());
  std::this_thread::sleep_for(2s);
  state.counters["worker_start_MB"] = workerStart / 1024;
  state.counters["worker_after_MB"] = workerAfter / 1024;
  state.counters["worker_settled_MB"] = bench::residentKiB(s->agent->workerPid()) / 1024;
  state.counters["agent_start_MB"] = agentStart / 1024;
  state.counters["agent_after_MB"] = agentAfter / 1024;
  state.counters["agent_settled_MB"] = bench::residentKiB(s->agent->agentPid()) / 1024;
}
// Samples the resident memory of the agent's side and its worker every millisecond until stopped,
// keeping the largest of each; past `capMiB` for the two together it stops the agent's side, so
// that a build whose memory grows with the requests cannot take the machine's.
class MemoryWatch {
 public:
  MemoryWatch(pid_t agent, pid_t worker, double capMiB) {
    thread_ = std::thread([this, agent, worker, capMiB] {
      while (!stop_.load()) {
        const double a = bench::residentKiB(agent), w = bench::residentKiB(worker);
        agentPeak_ = std::max(agentPeak_, a);
        workerPeak_ = std::max(workerPeak_, w);
        if ((a + w) / 1024 > capMiB && !capped_.exchange(true)) ::kill(agent, SIGKILL);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~MemoryWatch() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double agentPeakKiB() const { return agentPeak_; }
  double workerPeakKiB() const { return workerPeak_; }
  bool capped() const { return capped_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> capped_{false};
  double agentPeak_ = 0;
  double workerPeak_ = 0;
  std::thread thread_;
};

double memoryCapMiB() {
  const char* cap = std::getenv("TOVREL_BENCH_MEMORY_CAP_MB");
  return cap != nullptr ? std::strtod(cap, nullptr) : 8000;
}

void BM_LargeBodies(benchmark::State& state) {
  constexpr size_t kBody = size_t{30} << 20;
  constexpr size_t kOverLimit = size_t{35} << 20;  // sealed, over the 32 MiB a body may have
  const int width = static_cast<int>(state.range(0));
  auto s = scene(state, bulk(1024, 1));
  if (!s) return;
  auto held = bulk(1024, 1);
  held.holdUntil = width;
  s->setScript(held);
  std::this_thread::sleep_for(1s);
  const pid_t agent = s->agent->agentPid(), worker = s->agent->workerPid();
  const double agentIdle = bench::residentKiB(agent), workerIdle = bench::residentKiB(worker);
  size_t wire = 0;
  testing::FakeRunRequest options;
  options.rewrite = [&wire](std::string& text) { wire = text.size(); };
  MemoryWatch watch(agent, worker, memoryCapMiB());
  for (auto _ : state) {
    if (width == 0) {
      TOVREL_BENCH_CHECK(
          s->session->sendRunRequest(s->nextID(), bench::chatRequestBody("over", kOverLimit), options),
          "send failed");
      auto closed = s->session->waitClosed(60s);
      TOVREL_BENCH_CHECK(closed.has_value(), "the session did not end");
      std::this_thread::sleep_for(500ms);
      continue;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < width; ++i) {
      ids.push_back(s->nextID());
      TOVREL_BENCH_CHECK(
          s->session->sendRunRequest(ids.back(), bench::chatRequestBody(ids.back(), kBody), options),
          "send failed");
    }
    for (const auto& id : ids) {
      auto r = s->answer(id, 600s);
      TOVREL_BENCH_CHECK(r.has_value(), watch.capped() ? "over the memory cap" : r.error().text().c_str());
    }
  }
  watch.stop();
  const double n = std::max(width, 1);
  const double agentPeak = std::max(watch.agentPeakKiB(), bench::peakResidentKiB(agent));
  const double workerPeak = std::max(watch.workerPeakKiB(), bench::peakResidentKiB(worker));
  const double agentPer = (agentPeak - agentIdle) * 1024 / n,
               workerPer = (workerPeak - workerIdle) * 1024 / n;
  const double body = static_cast<double>(width == 0 ? kOverLimit : kBody);
  state.counters["wire_MiB"] = static_cast<double>(wire) / (1 << 20);
  state.counters["agent_idle_MiB"] = agentIdle / 1024;
  state.counters["agent_per_req_MiB"] = agentPer / (1 << 20);
  state.counters["agent_x_wire"] = agentPer / static_cast<double>(wire);
  if (width > 0) {
    state.counters["worker_idle_MiB"] = workerIdle / 1024;
    state.counters["worker_per_req_MiB"] = workerPer / (1 << 20);
    state.counters["worker_x_body"] = workerPer / body;
  }
}
BENCHMARK(BM_LargeBodies)
    ->ArgName("width")
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WorkerMemory)
    ->ArgName("KiB")
    ->Arg(16)
    ->Arg(1024)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
