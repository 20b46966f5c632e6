// Gateway messages (text frames of the session) and worker lines, which share the record format.
// A chunk line that the quick scan takes must also pass the full decoder with the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/workerproto/worker_protocol.h"
#include "agent/internal/provider/workerproto/worker_protocol_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)protocol::DecodeGatewayMessage(text);
  auto full = protocol::DecodeMessage(text);
  (void)provider::WorkerBootstrap::Decode(text);
  (void)provider::WorkerHello::Decode(text);
  if (auto chunk = provider::scanResponseChunkLine(text)) {
    if (!full || !full->Validate() || full->Type != protocol::msgtype::kResponseChunk || !full->Chunk ||
        !full->Chunk->EncryptedData) {
      std::abort();
    }
    const auto& d = *full->Chunk->EncryptedData;
    if (full->RequestID != chunk->requestID || d.Sequence != chunk->sequence ||
        base::base64Decode(chunk->ciphertext).value_or("") != d.Ciphertext ||
        base::base64Decode(chunk->nonce).value_or("") != d.Nonce) {
      std::abort();
    }
  }
  return 0;
}
