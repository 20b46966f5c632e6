/*
 * Derives a stable model id from a file's SHA-256 and the runtime version, and caches digests in a
 * JSON file in the state directory so that an unchanged file is not hashed again. A lookup takes
 * the file's size and modification time, accepts a cache entry only if both match, and otherwise
 * hashes the file and records the result. A digest already known to the caller can be recorded
 * directly. One mutex orders access to the cache file among the threads of this process, and it is
 * not held while hashing.
 */
#include "agent/internal/provider/models/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/models/library.h"

namespace tovrel::provider {

namespace json = base::json;
using base::Error;
using base::Result;
using base::Status;

// The text is hashed byte for byte, so a change to a label, the order, the last newline or the
// letter case of the digest changes the resulting ids.
std::string canonicalModelID(std::string_view artifactSHA256, std::string_view runtimeVersion) {
  std::string text = "identity_version=1\nformat=gguf\nartifact_sha256=";
  text.append(artifactSHA256);
  text.append("\nruntime=llama.cpp\nruntime_version=");
  text.append(runtimeVersion);
  text.push_back('\n');
  // The 32 digest bytes make 52 base32 characters; the first 26 keep 130 bits, and with the prefix
  // the id is 31 characters long.
  return "hnwk_" + base::toLowerASCII(base::base32EncodeNoPad(base::sha256(text)).substr(0, 26));
}

namespace {

// Bound of a cache file read; a larger file counts as unreadable, hence empty.
constexpr size_t kMaxIdentityCacheBytes = 64 << 20;
// The context is asked between reads, so a cancellation waits for at most one read of this size.
constexpr size_t kHashReadBytes = 32 << 10;

// Guards model-identities.json: held for a load's read, and across re-read, change and
// replacement when recording.
std::mutex& cacheMutex() {
  // A function-local static is initialised once, even if several threads arrive together.
  static std::mutex mu;
  return mu;
}

// One cached digest with the file stamp it belongs to. The values are taken from disk as they are
// and checked at lookup, not at load.
struct CacheEntry {
  int64_t IdentityVersion = 0;
  int64_t SizeBytes = 0;
  int64_t ModifiedUnixNs = 0;
  std::string RuntimeVersion;  // read and written back, never filled or consulted
  std::string ModelID;         // same
  std::string ArtifactSHA256;
  // Kept for information; the lookup does not compare it.
  std::string CachedAt;
};
using Cache = std::map<std::string, CacheEntry>;  // by absolute path; written in key order

// What tells an unchanged file from a changed one without reading it.
struct FileStamp {
  int64_t SizeBytes = 0;
  int64_t ModifiedUnixNs = 0;
  bool Regular = false;
};

std::string cachePath(std::string_view stateDirectory) {
  return base::joinPath(stateDirectory, kModelIdentityCacheFile);
}

// Lenient: an unreadable or malformed file is an empty cache; within an entry a field of the
// wrong type is left at its zero value, which fails the hit test.
Cache readCache(std::string_view stateDirectory) {
  Cache cache;
  auto text = base::readFileBounded(cachePath(stateDirectory), kMaxIdentityCacheBytes);
  // Each early return here yields an empty cache, so the next recording writes a file that holds
  // just its own entry.
  if (!text) return cache;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return cache;
  auto entries = doc->find("entries");
  if (entries == doc->end() || !entries->is_object()) return cache;
  // A missing key or another type leaves the output untouched; a number such as 1.0 is not an
  // integer and counts as another type.
  auto readInteger = [](const json::Json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it != o.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  auto readText = [](const json::Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it != o.end() && it->is_string()) out = it->get<std::string>();
  };
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    // Drops only the malformed entry and keeps the others.
    if (!it->is_object()) continue;
    CacheEntry e;
    readInteger(*it, "identity_version", e.IdentityVersion);
    readInteger(*it, "size_bytes", e.SizeBytes);
    readInteger(*it, "modified_unix_ns", e.ModifiedUnixNs);
    readText(*it, "runtime_version", e.RuntimeVersion);
    readText(*it, "model_id", e.ModelID);
    readText(*it, "artifact_sha256", e.ArtifactSHA256);
    readText(*it, "cached_at", e.CachedAt);
    cache[it.key()] = std::move(e);
  }
  return cache;
}

// Writes just the fields that readCache knows, so any other field in the file is lost at the next
// recording.
std::string encodeCache(const Cache& cache) {
  json::OJson entries = json::OJson::object();
  for (const auto& [path, e] : cache) {
    json::OJson o = json::OJson::object();
    o["identity_version"] = e.IdentityVersion;
    o["size_bytes"] = e.SizeBytes;
    o["modified_unix_ns"] = e.ModifiedUnixNs;
    // Left out when empty, as in newly recorded entries; entries that were read with a value keep
    // it.
    json::putOmitEmpty(o, "runtime_version", e.RuntimeVersion);
    json::putOmitEmpty(o, "model_id", e.ModelID);
    o["artifact_sha256"] = e.ArtifactSHA256;
    o["cached_at"] = e.CachedAt;
    entries[path] = std::move(o);
  }
  json::OJson doc = json::OJson::object();
  doc["entries"] = std::move(entries);
  return json::dumpIndented(doc, 2) + "\n";
}

// True for text that decodes to exactly 32 bytes, which takes 64 hex digits; an empty digest
// fails.
bool validDigest(std::string_view hex) {
  auto bytes = base::hexDecode(hex);
  return bytes && bytes->size() == 32;
}

Result<FileStamp> statFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the stamp describes the target and not the link.
  if (::stat(path.c_str(), &st) != 0) return base::fail(Error::fromErrno("stat", path, errno));
  // Seconds and nanoseconds become one number: 1700000000 s and 5 ns give 1700000000000000005. An
  // int64_t holds such values until the year 2262.
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   S_ISREG(st.st_mode)};
}

// Reads the cache again under the lock, so entries recorded by other threads since the caller's
// lookup survive. The caller must not hold the mutex, which is not recursive.
Status rememberArtifactSHA256(const std::string& absolute, const FileStamp& stamp, const std::string& digest,
                              std::string_view stateDirectory) {
  std::lock_guard lock(cacheMutex());
  Cache cache = readCache(stateDirectory);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Replaces an earlier entry for the same path, so each path has one stamp and one digest.
  cache[absolute] =
      CacheEntry{kModelIdentityVersion,       stamp.SizeBytes, stamp.ModifiedUnixNs, "", "", digest,
                 base::formatRFC3339Nano(now)};
  // Has to come before the write, which needs the directory to exist.
  if (auto made = base::makeDirs(std::string(stateDirectory), 0700); !made) {
    return base::failWrap("create provider state directory", made.error());
  }
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  // Skipping the sync is affordable: a cache lost in a crash reads as empty and costs only another
  // hashing.
  opts.sync = false;
  opts.tempPrefix = std::string(kModelIdentityTempPrefix);
  opts.wrapErrors = false;
  return base::writeFileAtomic(cachePath(stateDirectory), encodeCache(cache), opts);
}

// Reads the whole file through the digest, asking the context before every read.
Result<std::string> hashFile(const base::Context& ctx, const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::failWrap("open model artifact", Error::fromErrno("open", path, errno));
  base::Sha256 digest;
  std::string buf(kHashReadBytes, '\0');
  for (;;) {
    // Asked again after an interrupted read too, since that path returns to the top of the loop.
    if (auto err = ctx.err()) return base::failWrap("hash model artifact", *err);
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::failWrap("hash model artifact", Error::fromErrno("read", path, errno));
    }
    // A read of 0 bytes is the end of the file; an empty file gives the digest of no bytes.
    if (n == 0) break;
    digest.update(buf.data(), static_cast<size_t>(n));
  }
  return digest.finishHex();
}

}  // namespace

Result<std::string> CachedArtifactSHA256(const base::Context& ctx, std::string_view modelPath,
                                         std::string_view stateDirectory) {
  // The cache key, which must not depend on the current directory.
  auto absolute = base::absolutePath(modelPath);
  if (!absolute) return base::failWrap("resolve model path", absolute.error());
  // Taken before hashing on purpose: if the file changes meanwhile, the older stamp is recorded,
  // and the next lookup sees a different size or time and hashes again.
  auto stamp = statFile(*absolute);
  if (!stamp) return base::failWrap("inspect model artifact", stamp.error());
  if (!stamp->Regular) {
    // A pipe would block the hashing forever, and a folder has nothing to hash.
    return base::failWrap("inspect model artifact", Error(*absolute + " is not a regular file"));
  }
  {
    // The lock ends with this block, because recording takes it again and a long hashing would
    // hold up other threads. Two threads that miss on the same file may therefore both hash it.
    std::lock_guard lock(cacheMutex());
    Cache cache = readCache(stateDirectory);
    auto hit = cache.find(*absolute);
    if (hit != cache.end() && hit->second.IdentityVersion == kModelIdentityVersion &&
        hit->second.SizeBytes == stamp->SizeBytes && hit->second.ModifiedUnixNs == stamp->ModifiedUnixNs &&
        validDigest(hit->second.ArtifactSHA256)) {
      return hit->second.ArtifactSHA256;
    }
  }
  std::string digest = TOVREL_TRY(hashFile(ctx, *absolute));
  // A digest that cannot be recorded fails the whole call, although the hashing succeeded.
  TOVREL_TRYV(rememberArtifactSHA256(*absolute, *stamp, digest, stateDirectory));
  return digest;
}

// Does not read the file's content, so the caller must already have established that the digest
// belongs to it. The stamp is taken now, so the file must not have changed since.
Status RememberArtifactSHA256(std::string_view modelPath, std::string_view sha256Hex,
                              std::string_view stateDirectory) {
  const std::string absolute = TOVREL_TRY(base::absolutePath(modelPath));
  const FileStamp stamp = TOVREL_TRY(statFile(absolute));
  if (!validDigest(sha256Hex)) return base::fail("artifact hash is invalid");
  // Lower case keeps the id stable, because canonicalModelID hashes the digest as text.
  return rememberArtifactSHA256(absolute, stamp, base::toLowerASCII(sha256Hex), stateDirectory);
}

Result<CanonicalModelIdentity> CachedCanonicalModelIdentity(std::string_view modelPath,
                                                            std::string_view runtimeVersion,
                                                            std::string_view stateDirectory) {
  // Trimming serves this check only; the id is made from the version text as given, spaces
  // included.
  if (base::trimSpace(runtimeVersion).empty()) {
    return base::fail("runtime version is required for canonical model identity");
  }
  // The background context never ends, so a hashing started here runs to its end or to a read
  // error.
  std::string digest =
      TOVREL_TRY(CachedArtifactSHA256(base::Context::background(), modelPath, stateDirectory));
  // Members in a braced list are initialised from left to right, so the id is computed before the
  // digest is moved away.
  return CanonicalModelIdentity{canonicalModelID(digest, runtimeVersion), std::move(digest)};
}

}  // namespace tovrel::provider
