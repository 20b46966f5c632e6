#include "agent/internal/protocol/secret_bytes.h"

#include "agent/internal/base/crypto.h"

namespace tovrel::protocol {

// Moving a std::string that fits its inline buffer copies the bytes and leaves them behind in
// the source; wipe the source's whole buffer after every move.
void SecretBytes::take(std::string& from, std::string& to) {
  to = std::move(from);
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from string is valid; its buffer is wiped
  from.resize(from.capacity());
  base::secureZero(from.data(), from.size());
  from.clear();
}

SecretBytes::SecretBytes(std::string&& bytes) { take(bytes, bytes_); }

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept { take(other.bytes_, bytes_); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    take(other.bytes_, bytes_);
  }
  return *this;
}

void SecretBytes::clear() {
  base::secureZero(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();  // the buffer goes too
}

void SecretBytes::truncate(size_t size) {
  if (size >= bytes_.size()) return;
  base::secureZero(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

std::string SecretBytes::release() {
  std::string out;
  take(bytes_, out);
  return out;
}

}  // namespace tovrel::protocol
