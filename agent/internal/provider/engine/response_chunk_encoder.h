// ResponseChunkEncoder: seals the pieces of one answer under the request's response key and
// encodes each as its response_chunk message, either as a Message record or straight into the
// JSON line the worker writes (byte for byte what Message::Encode gives). The
// line path reuses its cipher state and buffers across pieces and builds no JSON document, so a
// 32 KiB piece costs the seal and one base64 pass.
// Belongs to one request and one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"

struct evp_cipher_ctx_st;

namespace tovrel::provider {

class ResponseChunkEncoder {
 public:
  // The response key must be 32 bytes ("invalid response encryption key").
  static base::Result<ResponseChunkEncoder> create(std::string_view requestID, const protocol::RunRequest& request,
                                                   std::string_view responseKey);
  ~ResponseChunkEncoder();
  ResponseChunkEncoder(ResponseChunkEncoder&& other) noexcept;
  ResponseChunkEncoder& operator=(ResponseChunkEncoder&& other) noexcept;
  ResponseChunkEncoder(const ResponseChunkEncoder&) = delete;
  ResponseChunkEncoder& operator=(const ResponseChunkEncoder&) = delete;

  // Seals the piece as chunk `sequence` (fresh random nonce; additional data of the request and
  // the sequence) and returns its message line, valid until the next call. The piece is not
  // modified.
  base::Result<std::string_view> sealLine(uint64_t sequence, std::string_view piece);
  // The same chunk as a Message record.
  base::Result<protocol::Message> sealMessage(uint64_t sequence, std::string_view piece);

 private:
  ResponseChunkEncoder() = default;
  // Seals into ciphertext_ with a fresh nonce_; additionalData_ is set for the sequence.
  base::Status seal(uint64_t sequence, std::string_view piece);

  std::string requestID_;
  protocol::RunRequest request_;         // the fields the additional data names, no payload
  evp_cipher_ctx_st* cipher_ = nullptr;  // keyed once; a fresh nonce per piece
  std::string linePrefix_;               // up to and including `"sequence":`
  std::string nonce_;
  std::string additionalData_;
  std::string ciphertext_;  // sealed piece and tag, reused
  std::string line_;        // reused
};

}  // namespace tovrel::provider
