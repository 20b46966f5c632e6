// The reading of a gateway message for the session: the same Message that DecodeGatewayMessage
// gives (and the same errors), except that the sealed body of a run_request is left where it lies
// in the text. Its ciphertext is checked as the decoder checks it and replaced in the record by a
// stand-in that the envelope check judges alike (valid base64 of a size in or out of the allowed
// range, or invalid base64), so the session keeps one copy of a request, the text it received,
// and hands that on to the worker. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"

namespace tovrel::provider {

// Not validated: the caller runs Validate. A run_request read this way has its sealed body in the
// text only (the record's ciphertext is a stand-in); decode the text again for the whole record.
base::Result<protocol::Message> decodeGatewayText(std::string_view text);

// The text of a message that decoded as one line for the worker: the line feeds in it, which a
// JSON text holds only as white space between tokens, become spaces.
void flattenLines(std::string& text);

}  // namespace tovrel::provider
