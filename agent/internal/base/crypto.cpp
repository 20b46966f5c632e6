/*
 * Wraps OpenSSL's digest, random and memory functions behind std::string values. The one-shot and
 * file helpers all hash through Sha256, whose digest context is initialised on construction and
 * again after each finish. A digest failure aborts the process, while file and random failures
 * come back in the Result.
 */
#include "agent/internal/base/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

// The digest engine cannot fail for SHA-256 short of memory exhaustion; treat that as fatal
// rather than hand out a wrong digest.
void check(int ok) {
  if (ok != 1) std::abort();
}

// Reports the oldest queued error and drops the rest of this thread's queue, so leftovers cannot
// be taken for the cause of a later failure.
std::string openSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) std::abort();
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, size_t n) {
  // Zero bytes leave the digest unchanged, so an empty view with a null pointer never reaches
  // OpenSSL.
  if (n > 0) check(EVP_DigestUpdate(impl_->ctx, data, n));
}

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(impl_->ctx, md, &len));
  // Ready for a fresh digest, so a finished object is never left unusable.
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256::finishHex() { return hexEncode(finish()); }

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

Result<std::string> sha256FileHex(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // Interrupted by a signal before any byte arrived, so retrying neither skips nor repeats
      // data.
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds; only the n fresh bytes are hashed.
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.finishHex();
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes an int length, so larger requests go in pieces of at most INT_MAX. With n =
    // 0 the loop is skipped and the result is an empty string.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return fail("read random bytes: " + openSSLError());
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

void secureZero(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void secureZero(std::string& s) {
  // Must come before clear(), which sets the size to 0 and would leave nothing to wipe.
  secureZero(s.data(), s.size());
  s.clear();
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovrel::base
