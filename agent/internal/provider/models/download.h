// Downloads of listed model files: resumable range requests into "<file>.part" next to the final
// file, rotation over the artifact's URLs with a back-off, the free-space check, and size plus
// SHA-256 verified before the file takes its final name. Functions run on the caller's thread
// and keep no state apart from the shared download client, which is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/provider/models/catalog.h"

namespace tovrel::provider {

// Progress of one download: (bytes done, total bytes, verifying). While transferring it gets the
// partial file's size after each write; while verifying the bytes hashed so far. Always called on
// the thread that runs the download.
using ModelDownloadProgress = std::function<void(int64_t done, int64_t total, bool verifying)>;

inline constexpr int64_t kModelDownloadSpareBytes = int64_t{1} << 30;  // kept free beyond the model
inline constexpr int kModelDownloadMaxStalls = 6;                      // attempts in a row without a new byte
inline constexpr size_t kModelDownloadPieceBytes = size_t{1} << 20;
inline constexpr size_t kModelVerifyPieceBytes = size_t{4} << 20;
inline constexpr int kModelDownloadMaxRequests = 10;  // requests of one redirect chain

// The waits of a download, and the free-space source; tests shorten and replace them.
struct ModelDownloadOptions {
  // A request that receives nothing for this long fails (the download goes on).
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  // A request whose response headers take longer than this fails.
  std::chrono::milliseconds responseHeaderTimeout{std::chrono::seconds(30)};
  // The back-off after a failed attempt is (stalls in a row + 1) times this.
  std::chrono::milliseconds backoffUnit{std::chrono::seconds(1)};
  // Bytes an unprivileged user may still write where the path is; -1 when unknown.
  std::function<int64_t(const std::string& path)> freeDiskBytes;  // empty: the host's own
};

// A request the server answered in a way the download cannot use: "HTTP <status>". With restart
// the partial file is no good and the download begins again from byte 0.
class DownloadRefusal : public base::ErrorPayload {
 public:
  DownloadRefusal(int status, bool restart) : status_(status), restart_(restart) {}
  int status() const { return status_; }
  bool restart() const { return restart_; }

  static base::Error make(int status, bool restart);

 private:
  int status_;
  bool restart_;
};

// Downloads (or finds already verified) the artifact into folder and returns the final path.
// Without a client the shared download client is used. Failures the person sees carry an
// AgentError: model_download_unavailable, model_download_no_space, model_download_failed,
// model_download_corrupt; an ended ctx gives its own error and keeps the partial file.
base::Result<std::string> downloadCatalogModel(const base::Context& ctx,
                                               std::shared_ptr<base::HttpClient> client,
                                               const std::string& folder,
                                               const ModelDownloadProgress& progress,
                                               const CatalogModelArtifact& artifact,
                                               const ModelDownloadOptions& options = {});

// What one request added to the partial file; the bytes count even when status is a failure.
struct ModelPartResult {
  int64_t appended = 0;
  base::Status status;
};

// One GET of url from offset (a Range request above 0), appending the body to partialPath
// (created 0600). Refuses with DownloadRefusal a status it cannot use and a body that would
// grow the file beyond totalSize.
ModelPartResult downloadModelPart(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                                  const std::string& partialPath, int64_t offset, int64_t totalSize,
                                  const ModelDownloadProgress& progress,
                                  const ModelDownloadOptions& options = {});

// Passes when the file has exactly the artifact's size and SHA-256 (any letter case); otherwise
// "model file does not match its listed hash", a read error, or ctx's error between reads.
base::Status verifyModelFile(const base::Context& ctx, const std::string& path,
                             const ModelDownloadProgress& progress, const CatalogModelArtifact& artifact);

// The size of a regular file; 0 when the path is missing or not a regular file.
int64_t fileSize(const std::string& path);

// A byte count for a person, in decimal units: "999999 bytes", "528 MB", "5.6 GB".
std::string formatByteCount(int64_t bytes);

// The client of model downloads: made on first use, then shared by every download.
std::shared_ptr<base::HttpClient> modelDownloadClient();

}  // namespace tovrel::provider
