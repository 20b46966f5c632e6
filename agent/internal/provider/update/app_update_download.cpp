/*
 * Streams one GET answer straight to disk and turns the outcome into one error text. Two callbacks
 * run inside perform: the first judges the status and the announced length and opens the file, the
 * second writes the pieces and counts them. Either one ends the transfer by returning an error
 * after noting its reason in stop. Once perform returns, stop is looked at first and the HTTP
 * status second.
 */
#include "agent/internal/provider/update/app_update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

using base::fail;

namespace {

// Why the transfer was ended from our side.
enum class Stop { kNone, kStatus, kTooLarge, kFileError, kWriteFailed };

}  // namespace

base::Status downloadAppUpdate(const base::Context& parent, base::HttpClient& client,
                               std::string_view baseURL, std::string_view token,
                               std::string_view repositoryPath, const std::string& path, int64_t limit,
                               std::chrono::milliseconds requestLimit) {
  auto [ctx, cancel] = base::Context::withTimeout(parent, requestLimit);
  base::HttpRequest request;
  request.url = std::string(baseURL) + std::string(repositoryPath);
  request.headers = {{"Authorization", "Bearer " + std::string(token)}};

  long status = 0;  // 0 until an answer arrived
  Stop stop = Stop::kNone;
  std::optional<base::Error> fileError;
  base::UniqueFd out;
  int64_t received = 0;
  request.onResponse = [&](long answer, const base::HttpHeaders& headers) -> base::Status {
    status = answer;
    if (answer != 200) {
      stop = Stop::kStatus;
      return fail("unwanted status");
    }
    // A missing or unparsable length is let through, since onBody counts the bytes anyway.
    if (const std::string length = base::headerValue(headers, "Content-Length"); !length.empty()) {
      if (const auto announced = base::parseUint64(length);
          announced && *announced > static_cast<uint64_t>(limit)) {
        stop = Stop::kTooLarge;
        return fail("announced length over the limit");
      }
    }
    // O_EXCL turns an existing name, a link included, into EEXIST rather than writing over it.
    out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) {
      fileError = base::Error::fromErrno("open", path, errno);
      stop = Stop::kFileError;
      return fail("cannot create the file");
    }
    return {};
  };
  request.onBody = [&](std::string_view piece) -> base::Status {
    // One byte past the limit is kept, to tell an oversized body from one that just fits.
    const auto room = static_cast<size_t>(limit + 1 - received);
    // With limit 5 and 4 bytes received, room is 2: a piece of 10 is cut to 2, received becomes 6
    // and the check below ends the transfer.
    const std::string_view take = piece.substr(0, std::min(piece.size(), room));
    if (!base::writeAll(out.get(), take)) {
      stop = Stop::kWriteFailed;
      return fail("write failed");
    }
    received += static_cast<int64_t>(take.size());
    if (received > limit) {
      stop = Stop::kTooLarge;
      return fail("body over the limit");
    }
    return {};
  };

  auto done = client.perform(ctx, request);
  // Index 0 is the Authorization header because it is the only one set above; a header placed
  // before it would be wiped in its stead.
  base::secureZero(request.headers[0].second);
  cancel();

  // These reasons go before the status because a 200 may already be recorded when a callback gives
  // up. kStatus falls through, to be judged by its code below.
  switch (stop) {
    case Stop::kTooLarge:
      return fail(std::string(kUpdateTooLargeText));
    case Stop::kFileError:
      return fail(*fileError);
    case Stop::kWriteFailed:
      return fail(std::string(kUpdateSaveText));
    case Stop::kStatus:
    case Stop::kNone:
      break;
  }
  if (status == 0) return fail(std::string(kUpdateUnreachableText));
  if (status == 200) {
    if (!done) return fail(std::string(kUpdateSaveText));
    // A failed write may first be reported by close, so its result counts. release gives the
    // descriptor up, so that out does not close it a second time.
    if (::close(out.release()) != 0) return fail(std::string(kUpdateSaveText));
    return {};
  }
  if (status == 401 || status == 403) return fail(std::string(kUpdateRelinkText));
  if (status == 404) return fail(std::string(kUpdateUnpublishedText));
  return fail("Tovrel could not provide the update (HTTP " + std::to_string(status) + "). Try again.");
}

}  // namespace tovrel::provider
