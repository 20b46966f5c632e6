#include "agent/internal/provider/models/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/download_url.h"
#include "agent/internal/provider/host/memory.h"

namespace tovrel::provider {
namespace {

using base::Context;
using base::Error;
using base::fail;
using base::Result;
using base::Status;

constexpr std::string_view kUserAgent = "Tovrel-Provider";
constexpr std::string_view kHashMismatch = "model file does not match its listed hash";

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::fromErrno(op, path, err);
}

void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

// Ends a request whose response headers are late. Armed when a request goes out (again before
// each redirect is followed) and disarmed when the headers arrive; the limit is a deadline
// context whose end cancels the request unless the headers came first. Used by one request on
// its own thread; only the deadline callback runs elsewhere.
class ResponseHeaderTimer {
 public:
  ResponseHeaderTimer(Context parent, base::CancelFunc cancelRequest, std::chrono::milliseconds limit)
      : parent_(std::move(parent)), cancelRequest_(std::move(cancelRequest)), limit_(limit) {}
  ~ResponseHeaderTimer() { disarm(); }
  ResponseHeaderTimer(const ResponseHeaderTimer&) = delete;
  ResponseHeaderTimer& operator=(const ResponseHeaderTimer&) = delete;

  void arm() {
    disarm();
    if (limit_.count() <= 0) return;
    auto [timer, cancelTimer] = Context::withTimeout(parent_, limit_);
    timer_ = timer;
    cancelTimer_ = cancelTimer;
    armed_ = true;
    callback_ = timer_.onDone([this] {
      // The caller's own end is not a late answer.
      if (armed_.exchange(false) && !parent_.done()) {
        fired_ = true;
        cancelRequest_();
      }
    });
  }

  void disarm() {
    armed_ = false;
    callback_.reset();  // waits for a callback that is running right now
    if (cancelTimer_) cancelTimer_();
    cancelTimer_ = {};
  }

  bool fired() const { return fired_; }

 private:
  const Context parent_;
  const base::CancelFunc cancelRequest_;
  const std::chrono::milliseconds limit_;
  Context timer_;
  base::CancelFunc cancelTimer_;
  base::DoneCallback callback_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
};

// "Get \"<url>\": timeout awaiting response headers" from the client's cancellation error
// "Get \"<url>\": context canceled", keeping the request it names.
Error headerTimeoutError(const Error& canceled) {
  constexpr std::string_view kText = "timeout awaiting response headers";
  const std::string& text = canceled.text();
  if (const Error* cause = canceled.cause()) {
    const std::string tail = ": " + cause->text();
    if (text.size() > tail.size() && text.ends_with(tail)) {
      return Error(text.substr(0, text.size() - tail.size()) + ": " + std::string(kText));
    }
  }
  return Error(std::string(kText));
}

// Whether the answer to a request from offset can be appended to the partial file.
Status judgeModelResponse(long status, const base::HttpHeaders& headers, int64_t offset) {
  const int code = static_cast<int>(status);
  if (offset > 0 && status == 206) {
    const std::string expected = "bytes " + std::to_string(offset) + "-";
    if (!base::headerValue(headers, "Content-Range").starts_with(expected)) {
      return fail(DownloadRefusal::make(code, true));
    }
    return {};
  }
  if (offset > 0 && status == 200) return fail(DownloadRefusal::make(code, true));  // the range was ignored
  if (offset == 0 && status == 200) return {};
  if (status == 416) return fail(DownloadRefusal::make(code, true));
  return fail(DownloadRefusal::make(code, false));
}

// Hashes the partial file on a thread of its own while the download appends to it, so that the
// finished file needs no second full read: each byte is read from the file once, after it was
// written (a resumed file's earlier bytes first). grow, reset and finish are called by the
// download's thread only; the worker owns file_ and sha_ while it runs.
class PartialDigest {
 public:
  explicit PartialDigest(std::string path) : path_(std::move(path)) {}
  ~PartialDigest() { stop(); }
  PartialDigest(const PartialDigest&) = delete;
  PartialDigest& operator=(const PartialDigest&) = delete;

  // The file now holds this many bytes.
  void grow(int64_t size) {
    std::lock_guard lock(mu_);
    if (size <= written_ || failed_) return;
    written_ = size;
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    changed_.notify_all();
  }

  // The file is about to be removed: everything hashed so far is forgotten.
  void reset() {
    stop();
    file_.reset();
    sha_ = std::make_unique<base::Sha256>();
    written_ = hashed_ = 0;
    failed_ = stopping_ = false;
  }

  // Waits until every byte written has been hashed, reporting (hashed, total, true) as it goes.
  // The lower-case hex digest and the bytes it covers; nullopt when the file could not be read
  // here (the caller then reads it whole); the context's error when ctx ends first.
  Result<std::optional<std::pair<std::string, int64_t>>> finish(const Context& ctx,
                                                                const ModelDownloadProgress& progress,
                                                                int64_t total) {
    base::DoneCallback wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    int64_t reported = -1;
    while (!failed_) {
      if (progress && hashed_ != reported) {
        reported = hashed_;
        lock.unlock();
        progress(reported, total, true);
        lock.lock();
        continue;
      }
      if (hashed_ >= written_) break;
      if (ctx.done()) return fail(ctx.errOrCanceled());
      changed_.wait(lock);
    }
    const bool failed = failed_;
    const int64_t hashed = hashed_;
    lock.unlock();
    stop();
    if (failed) return std::nullopt;
    return std::make_pair(sha_->finishHex(), hashed);
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    stopping_ = false;
  }

  void run() {
    try {
      std::string buffer(kModelVerifyPieceBytes, '\0');
      std::unique_lock lock(mu_);
      for (;;) {
        changed_.wait(lock, [&] { return stopping_ || hashed_ < written_; });
        if (stopping_) return;
        const int64_t from = hashed_;
        const size_t want = static_cast<size_t>(std::min<int64_t>(written_ - hashed_, buffer.size()));
        lock.unlock();
        const ssize_t n = readAt(buffer.data(), want, from);
        if (n > 0) sha_->update(buffer.data(), static_cast<size_t>(n));
        lock.lock();
        if (n <= 0) {
          failed_ = true;
          changed_.notify_all();
          return;
        }
        hashed_ += n;
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      failed_ = true;
      changed_.notify_all();
    }
  }

  // Bytes read at the offset; 0 or less when the file cannot give them.
  ssize_t readAt(char* into, size_t n, int64_t offset) {
    if (!file_) file_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_) return -1;
    for (;;) {
      const ssize_t got = ::pread(file_.get(), into, n, offset);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  const std::string path_;
  base::UniqueFd file_;                                                   // the worker's while it runs
  std::unique_ptr<base::Sha256> sha_ = std::make_unique<base::Sha256>();  // the worker's while it runs
  std::thread worker_;

  std::mutex mu_;
  std::condition_variable changed_;
  int64_t written_ = 0;    // guarded by mu_
  int64_t hashed_ = 0;     // guarded by mu_
  bool failed_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

Error noSpaceError(int64_t needed, int64_t available) {
  return makeAgentError(std::string(ErrModelDownloadNoSpace()->Code()),
                        "Not enough free disk space: the model needs " + formatByteCount(needed) +
                            " more, the disk has " + formatByteCount(available) + ".",
                        false);
}

Error downloadFailedError(const Error& last) {
  const AgentErrorPtr& table = ErrModelDownloadFailed();
  return makeAgentError(table->Code(), table->Message() + " (" + last.text() + ")", table->Retryable());
}

// Checks the finished partial file: through the digest taken while it grew when that covers the
// whole file, else by reading it again.
Status verifyPartialFile(const Context& ctx, PartialDigest& digest, const std::string& partial,
                         const ModelDownloadProgress& progress, const CatalogModelArtifact& artifact) {
  auto taken = digest.finish(ctx, progress, artifact.SizeBytes);
  if (!taken) return fail(taken.error());
  if (!*taken || (*taken)->second != fileSize(partial))
    return verifyModelFile(ctx, partial, progress, artifact);
  if ((*taken)->second != artifact.SizeBytes || !base::equalFoldASCII((*taken)->first, artifact.SHA256)) {
    return fail(std::string(kHashMismatch));
  }
  return {};
}

}  // namespace

base::Error DownloadRefusal::make(int status, bool restart) {
  return Error::withPayload("HTTP " + std::to_string(status),
                            std::make_shared<const DownloadRefusal>(status, restart));
}

std::string formatByteCount(int64_t bytes) {
  if (bytes >= 1'000'000'000) {
    const int64_t tenths = (bytes + 50'000'000) / 100'000'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
  }
  if (bytes >= 1'000'000) return std::to_string((bytes + 500'000) / 1'000'000) + " MB";
  return std::to_string(bytes) + " bytes";
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::shared_ptr<base::HttpClient> modelDownloadClient() {
  static const std::shared_ptr<base::HttpClient> client = base::HttpClient::createForInternet();
  return client;
}

Status verifyModelFile(const Context& ctx, const std::string& path, const ModelDownloadProgress& progress,
                       const CatalogModelArtifact& artifact) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(sysError("open", path, errno));
  if (progress) progress(0, artifact.SizeBytes, true);
  base::Sha256 sha;
  std::string buffer(kModelVerifyPieceBytes, '\0');
  int64_t hashed = 0;
  for (;;) {
    if (ctx.done()) return fail(ctx.errOrCanceled());
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(n));
    hashed += n;
    if (hashed > artifact.SizeBytes) return fail(std::string(kHashMismatch));
    if (progress) progress(hashed, artifact.SizeBytes, true);
  }
  if (hashed != artifact.SizeBytes || !base::equalFoldASCII(sha.finishHex(), artifact.SHA256)) {
    return fail(std::string(kHashMismatch));
  }
  return {};
}

ModelPartResult downloadModelPart(const Context& ctx, base::HttpClient& client, const std::string& url,
                                  const std::string& partialPath, int64_t offset, int64_t totalSize,
                                  const ModelDownloadProgress& progress,
                                  const ModelDownloadOptions& options) {
  ModelPartResult result;
  if (auto st = validateDownloadURL(url); !st) {
    result.status = st;
    return result;
  }
  auto [requestCtx, cancelRequest] = Context::withCancel(ctx);
  ResponseHeaderTimer headerTimer(ctx, cancelRequest, options.responseHeaderTimeout);
  base::UniqueFd file;
  long status = 0;
  int requests = 1;

  base::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  request.maxRedirects = kModelDownloadMaxRequests;
  request.redirectRule = [&](const base::Url& next) -> Status {
    if (requests >= kModelDownloadMaxRequests) return fail("too many redirects");
    TOVREL_TRYV(validateDownloadURL(next.toString()));
    ++requests;
    headerTimer.arm();
    return {};
  };
  request.stallTimeout = options.stallTimeout;
  request.bufferSize = kModelDownloadPieceBytes;
  request.onResponse = [&](long code, const base::HttpHeaders& headers) -> Status {
    headerTimer.disarm();
    status = code;
    TOVREL_TRYV(judgeModelResponse(code, headers, offset));
    file.reset(::open(partialPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return fail(sysError("open", partialPath, errno));
    return {};
  };
  request.onBody = [&](std::string_view piece) -> Status {
    if (offset + result.appended + static_cast<int64_t>(piece.size()) > totalSize) {
      file.reset();
      return fail(DownloadRefusal::make(static_cast<int>(status), true));  // more than the listed size
    }
    // Counted write by write, so that a failure leaves the count equal to the file's length.
    std::optional<Error> failure;
    while (!piece.empty()) {
      const ssize_t n = ::write(file.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = sysError("write", partialPath, errno);
        break;
      }
      piece.remove_prefix(static_cast<size_t>(n));
      result.appended += n;
    }
    if (progress) progress(offset + result.appended, totalSize, false);
    if (failure) {
      file.reset();
      return fail(*failure);
    }
    return {};
  };

  headerTimer.arm();
  auto response = client.perform(requestCtx, request);
  headerTimer.disarm();
  cancelRequest();

  Status closed;
  if (file && ::close(file.release()) != 0) closed = fail(sysError("close", partialPath, errno));
  if (!response) {
    if (headerTimer.fired() && !ctx.done()) {
      result.status = fail(headerTimeoutError(response.error()));
    } else {
      result.status = fail(response.error());
    }
    return result;
  }
  result.status = closed;
  return result;
}

Result<std::string> downloadCatalogModel(const Context& ctx, std::shared_ptr<base::HttpClient> client,
                                         const std::string& folder, const ModelDownloadProgress& progress,
                                         const CatalogModelArtifact& artifact,
                                         const ModelDownloadOptions& options) {
  if (artifact.Distribution != kDistributionDirectDownload || artifact.DownloadURLs.empty()) {
    return fail(makeAgentError(ErrModelDownloadUnavailable()->Code(),
                               "this model cannot be downloaded by Tovrel", false));
  }
  if (auto st = base::makeDirs(folder, 0700); !st)
    return base::failWrap("create model directory", st.error());
  std::string finalPath = base::joinPath(folder, artifact.Filename);
  const std::string partial = finalPath + ".part";
  const int64_t size = artifact.SizeBytes;

  if (base::isRegularFile(finalPath)) {
    // A file of the wrong size is not worth hashing.
    if (fileSize(finalPath) == size && verifyModelFile(ctx, finalPath, progress, artifact)) return finalPath;
    if (ctx.done()) return fail(ctx.errOrCanceled());
    removeFile(finalPath);
  }
  if (!client) client = modelDownloadClient();

  int64_t onDisk = fileSize(partial);
  if (onDisk > size) {
    removeFile(partial);
    onDisk = 0;
  }
  const int64_t available = options.freeDiskBytes ? options.freeDiskBytes(folder) : freeDiskBytes(folder);
  if (available >= 0) {
    const int64_t needed = size - onDisk + kModelDownloadSpareBytes;
    if (available < needed) return fail(noSpaceError(needed, available));
  }

  PartialDigest digest(partial);
  digest.grow(onDisk);  // a resumed file's bytes are hashed while the rest arrives
  const ModelDownloadProgress transferred = [&](int64_t done, int64_t total, bool verifying) {
    digest.grow(done);
    if (progress) progress(done, total, verifying);
  };

  // Progress means bytes beyond the furthest point this download has reached: bytes fetched
  // again after a restart, or thrown away (a body longer than the file), do not count, so a
  // server that never gives a usable file ends the download after the stall limit.
  int64_t reached = onDisk;
  size_t urlCounter = 0;
  int stalls = 0;
  const size_t urlCount = artifact.DownloadURLs.size();
  while (onDisk < size) {
    if (ctx.done()) return fail(ctx.errOrCanceled());
    const std::string& url = artifact.DownloadURLs[urlCounter % urlCount];
    ModelPartResult part = downloadModelPart(ctx, *client, url, partial, onDisk, size, transferred, options);
    onDisk += part.appended;
    digest.grow(onDisk);

    std::optional<Error> failure;
    if (!part.status) {
      if (ctx.done()) return fail(ctx.errOrCanceled());
      failure = part.status.error();
      if (const auto* refusal = failure->find<DownloadRefusal>(); refusal != nullptr && refusal->restart()) {
        digest.reset();
        removeFile(partial);
        onDisk = 0;
      }
    }
    const bool progressed = onDisk > reached;
    reached = std::max(reached, onDisk);
    if (!failure) {
      if (progressed || onDisk >= size) continue;  // a body that ended early resumes at once
      failure = Error("response ended at byte " + std::to_string(onDisk) + " of " + std::to_string(size));
    }
    if (progressed) {
      stalls = 0;  // the same URL again
    } else {
      ++stalls;
      ++urlCounter;
    }
    if (stalls >= kModelDownloadMaxStalls) return fail(downloadFailedError(*failure));
    if (auto st = ctx.sleepFor(options.backoffUnit * (stalls + 1)); !st) return fail(st.error());
  }

  if (auto st = verifyPartialFile(ctx, digest, partial, progress, artifact); !st) {
    if (ctx.done()) return fail(ctx.errOrCanceled());
    removeFile(partial);
    return fail(makeAgentError(ErrModelDownloadCorrupt()));
  }
  if (::rename(partial.c_str(), finalPath.c_str()) != 0) {
    return base::failWrap("keep downloaded model", sysError("rename", partial + " " + finalPath, errno));
  }
  return finalPath;
}

}  // namespace tovrel::provider
