// Digests, random bytes and wiping through OpenSSL 3. Thread-safe; Sha256 objects are not shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::base {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(const void* data, size_t n);
  std::string finish();     // 32 raw bytes
  std::string finishHex();  // 64 lower-case hex digits

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256(std::string_view bytes);     // raw
std::string sha256Hex(std::string_view bytes);  // lower-case hex
// Streams a file; "open <path>: <cause>" style errors.
Result<std::string> sha256FileHex(const std::string& path);

// n bytes from the system's cryptographic source.
Result<std::string> randomBytes(size_t n);

// Overwrites the bytes with zeros in a way the compiler keeps.
void secureZero(void* p, size_t n);
void secureZero(std::string& s);  // wipes the whole capacity's used part, then clears

// Constant-time equality of two byte strings (length is not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tovrel::base
