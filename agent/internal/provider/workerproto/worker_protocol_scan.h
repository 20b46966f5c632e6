// The cheap reading of the worker's response_chunk lines, the bulk of every answer: a check that
// builds nothing and tells whether a line is a chunk message that the full decoder reads and the
// envelope check accepts, and where its fields lie. It takes only the plain form a worker writes
// (known keys once each, strings without escapes, all chunk fields present); for anything else it
// gives up, and the caller decodes the line in full. It never accepts a line that the full
// decoder or the envelope check would refuse. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::provider {

struct ChunkLine {
  std::string_view requestID;
  uint64_t sequence = 0;
  // Standard padded base64, as written in the line.
  std::string_view nonce;
  std::string_view ciphertext;
  std::string_view additionalData;
};

// The fields of a valid response_chunk line in the plain form, or nothing: the line is of another
// type, invalid, or of a form only the full decoder can judge. The fields view into the line, so
// a temporary string is refused.
std::optional<ChunkLine> scanResponseChunkLine(std::string_view line);
std::optional<ChunkLine> scanResponseChunkLine(std::string&& line) = delete;

// The length of the bytes that a valid standard padded base64 text holds, or nothing.
std::optional<size_t> base64DecodedLength(std::string_view text);

}  // namespace tovrel::provider
