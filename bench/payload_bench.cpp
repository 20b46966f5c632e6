// Payload sealing (AES-256-GCM under a request's response key) at the sizes an answer is cut into,
// to set beside the machine's own `openssl speed -evp aes-256-gcm` figures: the raw seal of the
// chunk encoder (in place, fresh nonce, additional data), the same with the chunk's JSON line
// (base64 and all), and the protocol package's record form (EncryptResponse); and the opening of
// a sealed request, which every request pays before its first byte.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/provider/worker/response_chunk_encoder.h"

namespace {

using namespace tovrel;

protocol::RunRequest request() {
  protocol::RunRequest r;
  r.ModelID = "model_bench";
  r.SecurityLevel = "shielded";
  r.ExecutionVariant = "native_managed";
  return r;
}

const std::string kKey(32, 'k');

// The chunk line: seal in place, then the line with its base64.
void BM_SealChunkLine(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto encoder = provider::ResponseChunkEncoder::create("req-1", request(), kKey).value();
  std::string buffer(n + protocol::kTagBytes, 'p');
  uint64_t sequence = 0;
  for (auto _ : state) {
    auto line = encoder.sealLine(sequence++, buffer.data(), n);
    if (!line) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SealChunkLine)
    ->Arg(16)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(8192)
    ->Arg(16384)
    ->Arg(32 * 1024)
    ->Arg(64 * 1024);

// The record form, as the protocol package builds it (a copy of the piece, the record's strings).
void BM_EncryptResponseRecord(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::string piece(n, 'p');
  const auto r = request();
  uint64_t sequence = 0;
  for (auto _ : state) {
    auto chunk = protocol::EncryptResponse(kKey, sequence, piece,
                                           protocol::ResponseAdditionalData("req-1", r, sequence));
    ++sequence;
    if (!chunk) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncryptResponseRecord)->Arg(16)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384)->Arg(32 * 1024);

// What a worker does first for every request: key agreement with the gateway's ephemeral point,
// both derived keys, and the body opened.
void BM_DecryptRequest(benchmark::State& state) {
  auto key = protocol::GeneratePayloadKey().value();
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  auto sealed = protocol::SealRequest(key.PublicKey(), body, "additional data").value();
  for (auto _ : state) {
    auto opened = protocol::DecryptRequest(key, &sealed.Payload);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_DecryptRequest)->Arg(256)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
