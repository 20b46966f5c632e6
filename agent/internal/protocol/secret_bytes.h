// A byte buffer for secrets (keys, decrypted bodies) that is overwritten with zeros when it is
// destroyed, cleared or moved from. Move-only; not shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::protocol {

class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the bytes; the caller's string is left empty (and its short-string buffer wiped).
  explicit SecretBytes(std::string&& bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::string_view view() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Wipes and empties, giving the buffer back.
  void clear();
  // Keeps the first size bytes (at most all); the rest are wiped.
  void truncate(size_t size);
  // Hands the bytes to a holder that wipes them itself (the buffer moves, nothing is copied);
  // this one is left empty.
  std::string release();

 private:
  static void take(std::string& from, std::string& to);
  std::string bytes_;
};

}  // namespace tovrel::protocol
