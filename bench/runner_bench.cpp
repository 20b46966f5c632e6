// Gateway session throughput over loopback: small requests per second with 1, 8 and 32 in flight,
// and MB/s of sealed chunks for a 16 MiB answer. Each has a baseline in the same run: the same
// work done in-process on one thread (the executor serving the request; for the answer also the
// gateway's decoding and opening), without the session, the WebSocket and the threads between.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent/internal/base/context.h"
#include "agent/internal/base/log.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/testing/fake_executor.h"
#include "agent/internal/testing/fake_gateway.h"
#include "bench/admitted_session.h"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;

constexpr const char* kModel = "model_bench";
constexpr int64_t kAnswerBytes = 16 << 20;

// A runner serving one admitted session of a fake gateway, over an in-process executor.
struct Session : bench::AdmittedSession {
  Session() : AdmittedSession(testing::FakeExecutor::create().value(), kModel) {}
};

void BM_SmallRequestsThroughSession(benchmark::State& state) {
  Session s;
  const auto inFlight = static_cast<int>(state.range(0));
  std::vector<std::string> ids(static_cast<size_t>(inFlight));
  for (auto _ : state) {
    for (auto& id : ids) {
      id = s.nextID();
      if (!s.session->sendRunRequest(id, R"({"messages":[{"role":"user","content":"hi"}]})")) {
        state.SkipWithError("send failed");
        return;
      }
    }
    for (const auto& id : ids) {
      auto r = s.session->waitResponse(id);
      if (!r || !r->end || !r->problems.empty()) {
        state.SkipWithError("request not served");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * inFlight);
}
BENCHMARK(BM_SmallRequestsThroughSession)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// Baseline: the executor serves the same sealed request in-process; its messages go nowhere.
void BM_SmallRequestsDirect(benchmark::State& state) {
  auto executor = testing::FakeExecutor::create().value();
  protocol::RunRequest r;
  r.ModelID = kModel;
  r.SecurityLevel = "shielded";
  r.ExecutionVariant = "native_managed";
  auto sealed =
      protocol::SealRequest(executor->PublicKey(), R"({"messages":[{"role":"user","content":"hi"}]})",
                            protocol::RequestAdditionalData("req", r))
          .value();
  r.EncryptedPayload = sealed.Payload;
  protocol::Message m;
  m.Type = "run_request";
  m.RequestID = "req";
  m.Request = r;
  auto discard = [](const protocol::Message& out) {
    benchmark::DoNotOptimize(out.Encode());
    return base::Status{};
  };
  for (auto _ : state) {
    if (!executor->Execute(base::Context::background(), m, discard)) state.SkipWithError("execute failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallRequestsDirect)->UseRealTime();

void BM_LargeAnswerThroughSession(benchmark::State& state) {
  Session s;
  for (auto _ : state) {
    auto id = s.nextID();
    if (!s.session->sendRunRequest(id, R"({"answer_bytes":16777216})")) {
      state.SkipWithError("send failed");
      return;
    }
    auto r = s.session->waitResponse(id);
    if (!r || !r->end || !r->problems.empty() || r->body.size() != kAnswerBytes) {
      state.SkipWithError("answer not served");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kAnswerBytes);
}
BENCHMARK(BM_LargeAnswerThroughSession)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the work of both ends on one thread for the same 512 pieces of 32 KiB: sealing and
// encoding each chunk message, decoding and opening it again; no transport, no thread hand-off.
void BM_LargeAnswerInProcess(benchmark::State& state) {
  protocol::RunRequest r;
  r.ModelID = kModel;
  r.SecurityLevel = "shielded";
  r.ExecutionVariant = "native_managed";
  std::string key(32, 'k');
  std::string piece(32 * 1024, 'x');
  for (auto _ : state) {
    for (uint64_t seq = 0; seq < kAnswerBytes / piece.size(); ++seq) {
      auto ad = protocol::ResponseAdditionalData("req", r, seq);
      auto chunk = protocol::EncryptResponse(key, seq, piece, ad).value();
      protocol::Message m;
      m.Type = "response_chunk";
      m.RequestID = "req";
      m.Chunk = protocol::ResponseChunk{chunk};
      auto decoded = protocol::DecodeMessage(m.Encode()).value();
      benchmark::DoNotOptimize(protocol::OpenResponseChunk(key, *decoded.Chunk->EncryptedData, ad));
    }
  }
  state.SetBytesProcessed(state.iterations() * kAnswerBytes);
}
BENCHMARK(BM_LargeAnswerInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
