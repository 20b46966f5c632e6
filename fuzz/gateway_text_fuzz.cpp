// The session's reading of a gateway message against the full decoder on the same text: the same
// error (text and close), or the same record but for the run_request's ciphertext, with the same
// verdict of the envelope check; a ciphertext that differs is the reading's stand-in. The text is
// made with long runs (withLongRuns), so that a ciphertext reaches the sizes the gateway sends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/gateway/gateway_text.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tovrel;
using protocol::Message;

std::string verdict(const Message& m) {
  auto valid = m.Validate();
  return valid ? std::string() : "invalid: " + valid.error().text();
}

bool sameFailure(const base::Error& read, const base::Error& full) {
  const auto* readWhy = read.find<protocol::MessageReadFailure>();
  const auto* fullWhy = full.find<protocol::MessageReadFailure>();
  return read.text() == full.text() && readWhy != nullptr && fullWhy != nullptr &&
         readWhy->reason == fullWhy->reason && readWhy->closeCode == fullWhy->closeCode &&
         readWhy->closeReason == fullWhy->closeReason;
}

std::string* ciphertextOf(Message& m) {
  return m.Request && m.Request->EncryptedPayload ? &m.Request->EncryptedPayload->Ciphertext : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzing::withLongRuns(fuzzing::asText(data, size), size_t{16} << 10);
  auto full = protocol::DecodeGatewayMessage(text);
  auto read = provider::decodeGatewayText(text);
  if (full.has_value() != read.has_value()) std::abort();
  if (!full) {
    if (!sameFailure(read.error(), full.error())) std::abort();
    return 0;
  }
  if (verdict(*read) != verdict(*full)) std::abort();
  std::string* readBody = ciphertextOf(*read);
  std::string* fullBody = ciphertextOf(*full);
  if ((readBody == nullptr) != (fullBody == nullptr)) std::abort();
  if (readBody != nullptr) {
    // The stand-ins: 16 zero bytes, or none.
    if (*readBody != *fullBody && *readBody != std::string(16, '\0') && !readBody->empty()) std::abort();
    readBody->clear();
    fullBody->clear();
  }
  if (*read != *full) std::abort();
  return 0;
}
