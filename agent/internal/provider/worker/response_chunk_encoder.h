// ResponseChunkEncoder: seals the pieces of one answer under the request's response key and
// encodes each as its response_chunk message, either as a Message record or straight into the
// JSON line the worker writes (byte for byte what Message::Encode gives). A piece is sealed in
// place in the caller's buffer (by protocol's ResponseSealer), so its plaintext is gone once it is
// sealed; the sealer and the line buffer serve every piece of the answer, and the line path builds no JSON
// document: a piece costs the seal and one base64 pass. Belongs to one request and one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/protocol/response_sealer.h"

namespace tovrel::provider {

class ResponseChunkEncoder {
 public:
  // The response key must be 32 bytes ("invalid response encryption key").
  static base::Result<ResponseChunkEncoder> create(std::string_view requestID,
                                                   const protocol::RunRequest& request,
                                                   std::string_view responseKey);
  ResponseChunkEncoder(ResponseChunkEncoder&& other) noexcept = default;
  ResponseChunkEncoder& operator=(ResponseChunkEncoder&& other) noexcept = default;
  ResponseChunkEncoder(const ResponseChunkEncoder&) = delete;
  ResponseChunkEncoder& operator=(const ResponseChunkEncoder&) = delete;

  // Seals the n bytes at piece in place as chunk `sequence` (fresh random nonce; additional data
  // of the request and the sequence; the 16-byte tag is written after them, so the buffer needs
  // that room) and returns the chunk's message line, valid until the next call. After a failed
  // seal the n bytes are wiped.
  base::Result<std::string_view> sealLine(uint64_t sequence, char* piece, size_t n);
  // The same chunk as a Message record.
  base::Result<protocol::Message> sealMessage(uint64_t sequence, char* piece, size_t n);

 private:
  explicit ResponseChunkEncoder(protocol::ResponseSealer sealer) : sealer_(std::move(sealer)) {}
  // Seals in place under a fresh nonce; additionalData_ is set for the sequence.
  base::Status seal(uint64_t sequence, char* piece, size_t n);

  std::string requestID_;
  protocol::RunRequest request_;  // the fields the additional data names, no payload
  protocol::ResponseSealer sealer_;
  std::string linePrefix_;  // up to and including `"sequence":`
  std::string additionalData_;
  std::string line_;  // reused
};

}  // namespace tovrel::provider
