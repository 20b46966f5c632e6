/*
 * Runs model downloads against loopback HTTP servers and checks the bytes on disk, the requests
 * made and the error returned. The fixture derives the artifact's size and hash from random
 * content and gives both URLs the same handler; a test then changes the answer, the files on disk
 * or the options and starts the download, whose progress calls are collected in order. The path
 * and Range header of each request show which URL was chosen and where a transfer resumed. Table
 * tests clear or overwrite the files between cases, since a leftover partial file would turn the
 * next case into a resume.
 */
#include "agent/internal/provider/models/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testtree::FixtureTree;
using tovrel::testing::HttpResponseWriter;
using tovrel::testing::HttpServer;
using tovrel::testing::HttpServerRequest;
using tovrel::testing::serveContent;
using tovrel::testing::ServeContentOptions;

// The fixed part of the failure message; the reason of the last attempt follows it in parentheses,
// as in " (HTTP 404)".
const std::string kFailedText =
    "the model could not be downloaded; check the internet connection and start again";

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Each character
// keeps the low 8 bits of one generator output.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Gives 0 when stat fails, so a missing path fails a comparison with 0600 or 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The failure carries an AgentError with exactly these fields.
void expectAgentError(const base::Result<std::string>& result, std::string_view code,
                      std::string_view message, bool retryable) {
  // A failed ASSERT returns from this helper only, and the calling test goes on. The return is
  // still needed here, because the next lines use the error and the pointer.
  ASSERT_FALSE(result);
  const AgentError* err = findAgentError(result.error());
  ASSERT_NE(err, nullptr) << result.error().text();
  EXPECT_EQ(err->Code(), code);
  EXPECT_EQ(err->Message(), message);
  EXPECT_EQ(err->Retryable(), retryable);
}

// One progress call as received. The callback runs on the thread that runs the download, so
// collecting these needs no lock.
struct Report {
  int64_t done;
  int64_t total;
  bool verifying;
};

// A model of a few hundred KiB served from two URLs (/a and /b) of a loopback server; each
// test sets what the server answers.
class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::create().value();
    // 307217 bytes: less than one transfer piece of 1 MiB, and not a multiple of 1024.
    content_ = randomBytes(300 * 1024 + 17, 7);
    folder_ = tree_.path("state/models");
    finalPath_ = folder_ + "/model.gguf";
    partialPath_ = finalPath_ + ".part";
    artifact_.Filename = "model.gguf";
    artifact_.SHA256 = base::sha256Hex(content_);
    artifact_.SizeBytes = static_cast<int64_t>(content_.size());
    // Another distribution value is refused before any request, as the test of unavailable models
    // shows.
    artifact_.Distribution = "direct_download";
    artifact_.DownloadURLs = {server_->url() + "/a", server_->url() + "/b"};
    // The wait grows with the stalls in a row, so a unit of one millisecond keeps even six failed
    // attempts short.
    options_.backoffUnit = 1ms;
    // Must stay well below the 60 s for which the stalling handler goes quiet, so that the client
    // gives up first.
    options_.stallTimeout = 2s;
    // -1 means unknown, which lets a download proceed, so the results don't depend on the disk of
    // the host. The space tests set their own figure.
    options_.freeDiskBytes = [](const std::string&) -> int64_t { return -1; };
    serveAll(content_);
  }

  // The handler captures body and options by value, because it runs after this call has returned.
  void serveAll(const std::string& body, ServeContentOptions serve = {}) {
    answer([this, body, serve](const HttpServerRequest& req, HttpResponseWriter& w) {
      serveContent(req, w, body, serve);
    });
  }
  // Both paths answer alike, so a switch from one URL to the other shows only in the recorded
  // request path.
  void answer(std::function<void(const HttpServerRequest&, HttpResponseWriter&)> handler) {
    server_->handle("/a", handler);
    server_->handle("/b", handler);
  }

  // The null client selects the shared download client. Reports are added to those of earlier
  // downloads, so a test that looks at one of several runs clears them first.
  base::Result<std::string> download(const Context& ctx = Context::background()) {
    return downloadCatalogModel(
        ctx, nullptr, folder_,
        [this](int64_t d, int64_t t, bool v) {
          reports_.push_back({d, t, v});
        },
        artifact_, options_);
  }

  // Makes the folder first, because a test that has not downloaded yet has none.
  void writePartial(std::string_view bytes) {
    ASSERT_TRUE(base::makeDirs(folder_, 0700));
    ASSERT_TRUE(base::writeFileInPlace(partialPath_, bytes, 0600));
  }

  // (path, Range header) of every request so far.
  std::vector<std::pair<std::string, std::string>> requestsSeen() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server_->requests()) out.emplace_back(r.path, r.header("Range"));
    return out;
  }

  std::string read(const std::string& path) const {
    return base::readFileBounded(path, 1 << 24).value_or("<none>");
  }

  FixtureTree tree_;
  std::unique_ptr<HttpServer> server_;
  // The listed bytes; the artifact's size and hash are computed from them, so a test that wants
  // wrong content changes what is served, not this.
  std::string content_;
  std::string folder_;
  std::string finalPath_;
  std::string partialPath_;
  CatalogModelArtifact artifact_;
  ModelDownloadOptions options_;
  std::vector<Report> reports_;
};

TEST_F(ModelDownloadTest, FreshDownloadLandsVerifiedUnderTheFinalName) {
  auto path = download();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, finalPath_);
  EXPECT_EQ(read(finalPath_), content_);
  EXPECT_FALSE(base::pathExists(partialPath_));
  EXPECT_EQ(modeOf(finalPath_), 0600u);
  EXPECT_EQ(modeOf(folder_), 0700u);

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Tovrel-Provider");
  // A download from byte 0 sends no Range header.
  EXPECT_EQ(requests[0].header("Range"), "");

  // Transfer reports grow to the size, then verification reports follow and end at the size.
  ASSERT_FALSE(reports_.empty());
  const int64_t size = artifact_.SizeBytes;
  int64_t last = 0;
  bool verifying = false;
  for (const auto& r : reports_) {
    EXPECT_EQ(r.total, size);
    // The first verifying report must follow a transfer report at the full size. The running value
    // then returns to 0, since hashing counts its own bytes from the start.
    if (r.verifying && !verifying) {
      EXPECT_EQ(last, size) << "verification began before the transfer ended";
      verifying = true;
      last = 0;
    }
    EXPECT_FALSE(verifying && !r.verifying) << "a transfer report after verification began";
    EXPECT_GE(r.done, last);
    last = r.done;
  }
  // Without this check a run that reported no verification at all would pass the loop.
  EXPECT_TRUE(verifying);
  EXPECT_EQ(last, size);
}

// An existing final file counts only if both its size and its hash match; otherwise one full
// request replaces it.
TEST_F(ModelDownloadTest, FinalFileIsReusedOnlyWhenItVerifies) {
  std::string sameSizeWrong = content_;
  // Flips one bit and keeps the size, so only hashing can tell this file from the listed one.
  sameSizeWrong[1000] ^= 1;
  struct Case {
    const char* name;
    std::string existing;
    size_t requests;
    // A file of 307218 bytes is ruled out by its size alone, so its first report is a transfer
    // report. With the right size, hashing comes first.
    bool hashedBeforeTransfer;
  } cases[] = {
      {"the listed file", content_, 0, true},
      {"right size, wrong bytes", sameSizeWrong, 1, true},
      {"wrong size", content_ + "x", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so requests are counted as a difference.
    const size_t before = server_->requestCount();
    // Makes front() below the first report of this case and not of an earlier one.
    reports_.clear();
    ASSERT_TRUE(base::makeDirs(folder_, 0700));
    ASSERT_TRUE(base::writeFileInPlace(finalPath_, c.existing, 0600));
    auto path = download();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(read(finalPath_), content_);
    EXPECT_EQ(server_->requestCount() - before, c.requests);
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front().verifying, c.hashedBeforeTransfer);
  }
}

// Starts each case from a given partial file and compares the exact sequence of requests. An
// attempt that gained bytes goes on at the same URL with a higher offset; a refused one moves to
// the next URL and begins at byte 0.
TEST_F(ModelDownloadTest, ResumesOrRestartsAsTheServerAllows) {
  // A true prefix of the model, so the resumed file can pass verification.
  const std::string prefix = content_.substr(0, 100);
  // 14 bytes longer than listed, 307231 in all, so an answer from byte 100 would run past the
  // listed size.
  std::string grown = content_ + "appended later";
  struct Case {
    const char* name;
    std::string partial;
    // Answers the first request only; null gives that request the normal content too.
    std::function<void(const HttpServerRequest&, HttpResponseWriter&)> first;
    // Path and Range header of each request in order; an empty Range means the transfer began at
    // byte 0.
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"a cut connection resumes where it stopped",
       prefix,
       [&](const HttpServerRequest& req, HttpResponseWriter& w) {
         ServeContentOptions o;
         // The 50000 bytes received before the cut are kept, so the next request starts at 100 +
         // 50000 = 50100.
         o.stopAfter = 50000;
         serveContent(req, w, content_, o);
       },
       {{"/a", "bytes=100-"}, {"/a", "bytes=50100-"}}},
      {"a stalled answer resumes where it stopped",
       prefix,
       [&](const HttpServerRequest& req, HttpResponseWriter& w) {
         ServeContentOptions o;
         o.stopAfter = 70000;
         // Far longer than the stall timeout of 2 s. The 70000 bytes that arrived before the pause
         // still count, hence the second range at 70100.
         o.stallFor = 60s;
         serveContent(req, w, content_, o);
       },
       {{"/a", "bytes=100-"}, {"/a", "bytes=70100-"}}},
      {"416 starts again on the next URL",
       prefix,
       [&](const HttpServerRequest&, HttpResponseWriter& w) {
         // The server rejects the range itself, so asking again from the same offset would not
         // help; the partial file is dropped and the next request carries no Range.
         w.respond(416, {}, {{"Content-Range", "bytes */" + std::to_string(content_.size())}});
       },
       {{"/a", "bytes=100-"}, {"/b", ""}}},
      {"a range ignored with 200 starts again",
       prefix,
       [&](const HttpServerRequest& req, HttpResponseWriter& w) {
         ServeContentOptions o;
         // A 200 carries the file from byte 0; appending it after the 100 bytes on disk would put
         // the content at the wrong offset.
         o.acceptRanges = false;
         serveContent(req, w, content_, o);
       },
       {{"/a", "bytes=100-"}, {"/b", ""}}},
      {"206 for another range starts again",
       prefix,
       [&](const HttpServerRequest&, HttpResponseWriter& w) {
         // The answer covers bytes 0 to 9 although 100 onwards was asked for, so it must not be
         // appended at offset 100.
         w.respond(206, content_.substr(0, 10),
                   {{"Content-Range", "bytes 0-9/" + std::to_string(content_.size())}});
       },
       {{"/a", "bytes=100-"}, {"/b", ""}}},
      {"a file grown on the server starts again",
       prefix,
       [&](const HttpServerRequest& req, HttpResponseWriter& w) { serveContent(req, w, grown); },
       {{"/a", "bytes=100-"}, {"/b", ""}}},
      {"a partial file longer than the model is dropped", content_ + "tail", nullptr, {{"/a", ""}}},
      {"a complete partial file needs no request", content_, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::removeAll(folder_);
    // A new server for each case, so its request list holds this case alone.
    auto server = HttpServer::create().value();
    artifact_.DownloadURLs = {server->url() + "/a", server->url() + "/b"};
    // The handler is copied to both paths; sharing one counter makes "first" mean the first
    // request to the server, not to each path.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto handler = [&, count](const HttpServerRequest& req, HttpResponseWriter& w) {
      // fetch_add returns the value before the increment, so exactly one request sees 0.
      if (count->fetch_add(1) == 0 && c.first) return c.first(req, w);
      serveContent(req, w, content_);
    };
    server->handle("/a", handler);
    server->handle("/b", handler);
    writePartial(c.partial);

    auto path = download();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(read(finalPath_), content_);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& r : server->requests()) seen.emplace_back(r.path, r.header("Range"));
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(ModelDownloadTest, WrongContentIsRemovedAsCorrupt) {
  std::string wrong = content_;
  // The size stays right, so the fault can only come out when the finished file is hashed.
  wrong[wrong.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::string served;
    // With 100 wrong bytes already on disk, the server adds a correct remainder: the size fits and
    // the hash does not.
    std::string partial;  // empty: none
  } cases[] = {
      {"the server's bytes differ", wrong, ""},
      {"the resumed partial file's bytes differ", content_, std::string(100, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::removeAll(folder_);
    serveAll(c.served);
    if (!c.partial.empty()) writePartial(c.partial);
    auto path = download();
    ASSERT_FALSE(path);
    EXPECT_TRUE(isAgentError(path.error(), ErrModelDownloadCorrupt()));
    // Neither name may survive. Kept, the wrong bytes would be the start of the next download.
    EXPECT_FALSE(base::pathExists(partialPath_));
    EXPECT_FALSE(base::pathExists(finalPath_));
  }
}

TEST_F(ModelDownloadTest, TooLittleSpaceNamesBothFigures) {
  // A sparse partial file stands for 4 GB already downloaded of a 12 GB model.
  ASSERT_TRUE(base::makeDirs(folder_, 0700));
  base::UniqueFd fd(::open(partialPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // Sets the length without writing data, so the 4 GB take up hardly any disk where sparse files
  // are supported.
  ASSERT_EQ(::ftruncate(fd.get(), 4'000'000'000), 0);
  // Still needed: 12,000,000,000 - 4,000,000,000 + 1,073,741,824 spare = 9,073,741,824 bytes,
  // shown as 9.1 GB. The 9.0 GB reported free fall just short.
  artifact_.SizeBytes = 12'000'000'000;
  std::vector<std::string> asked;
  options_.freeDiskBytes = [&](const std::string& path) -> int64_t {
    asked.push_back(path);
    return 9'000'000'000;
  };
  expectAgentError(download(), "model_download_no_space",
                   "Not enough free disk space: the model needs 9.1 GB more, the disk has 9.0 GB.", false);
  // Asked once, and about the model folder, whose file system has to hold the file.
  EXPECT_EQ(asked, std::vector<std::string>{folder_});
  EXPECT_EQ(server_->requestCount(), 0u);
  // A refusal for lack of space keeps what was already downloaded.
  EXPECT_EQ(fileSize(partialPath_), 4'000'000'000);
}

TEST_F(ModelDownloadTest, SpaceRuleAtItsBoundary) {
  // 307217 - 100 + 1073741824 = 1074048941 bytes. Exactly that much free is enough, one byte less
  // is not, and the message then shows 1.1 GB for both figures.
  const int64_t needed = artifact_.SizeBytes - 100 + kModelDownloadSpareBytes;
  struct Case {
    int64_t free;
    bool proceeds;
  } cases[] = {{-1, true}, {needed, true}, {needed - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    (void)base::removeAll(folder_);
    writePartial(content_.substr(0, 100));
    int calls = 0;
    options_.freeDiskBytes = [&](const std::string&) {
      ++calls;
      return c.free;
    };
    auto path = download();
    if (c.proceeds) {
      EXPECT_TRUE(path) << path.error().text();
    } else {
      expectAgentError(path, "model_download_no_space",
                       "Not enough free disk space: the model needs " + formatByteCount(needed) +
                           " more, the disk has " + formatByteCount(c.free) + ".",
                       false);
    }
    // The space is checked once in each download, whether it proceeds or is refused.
    EXPECT_EQ(calls, 1);
  }
}

// Each answer adds no usable byte, so the count of stalls is never reset and the download gives up
// at kModelDownloadMaxStalls.
TEST_F(ModelDownloadTest, EndsAfterSixAttemptsWithoutProgress) {
  struct Case {
    const char* name;
    std::function<void(const HttpServerRequest&, HttpResponseWriter&)> handler;
    // The reason of the last attempt as it appears after the fixed text.
    std::string suffix;
  } cases[] = {
      {"404 everywhere", [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(404, "gone"); },
       " (HTTP 404)"},
      {"always more than the listed size",
       [&](const HttpServerRequest& req, HttpResponseWriter& w) {
         // 307224 bytes where 307217 are listed. The answer is refused, so the error names its
         // status even though that is 200.
         serveContent(req, w, content_ + "surplus");
       },
       " (HTTP 200)"},
      {"empty bodies", [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, ""); },
       " (response ended at byte 0 of " + std::to_string(content_.size()) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::removeAll(folder_);
    auto server = HttpServer::create().value();
    server->handle("/a", c.handler);
    server->handle("/b", c.handler);
    artifact_.DownloadURLs = {server->url() + "/a", server->url() + "/b"};

    expectAgentError(download(), "model_download_failed", kFailedText + c.suffix, true);
    std::vector<std::string> paths;
    for (const auto& r : server->requests()) paths.push_back(r.path);
    // An attempt without progress moves to the other URL, so six attempts make three rounds over
    // the two.
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/a", "/b", "/a", "/b"}));
    EXPECT_FALSE(base::pathExists(finalPath_));
  }
}

// One case has a URL but the wrong distribution, the other the right distribution but no URL, so
// each condition is tested alone.
TEST_F(ModelDownloadTest, UnavailableModelsAreRefusedBeforeAnything) {
  struct Case {
    const char* distribution;
    std::vector<std::string> urls;
  } cases[] = {{"external_download", {"https://example.com/model.gguf"}}, {"direct_download", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distribution);
    artifact_.Distribution = c.distribution;
    artifact_.DownloadURLs = c.urls;
    expectAgentError(download(), "model_download_unavailable", "this model cannot be downloaded by Tovrel",
                     false);
    // The refusal comes before the folder is made.
    EXPECT_FALSE(base::pathExists(folder_));
  }
}

TEST_F(ModelDownloadTest, CancelDuringTransferKeepsThePartialFile) {
  ServeContentOptions slow;
  slow.pieceSize = 4096;
  // After the first piece the server goes quiet, so the cancellation has to interrupt a request
  // that is waiting for data.
  slow.pauseBetweenPieces = 60s;
  serveAll(content_, slow);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller;
  std::atomic<bool> started{false};
  const auto began = std::chrono::steady_clock::now();
  auto path = downloadCatalogModel(
      ctx, nullptr, folder_,
      [&](int64_t, int64_t, bool verifying) {
        // exchange lets only the first transfer report start the thread; assigning over a running
        // std::thread would end the process. Cancelling from another thread lets the callback
        // return at once.
        if (!verifying && !started.exchange(true)) canceller = std::thread([&cancel] { cancel(); });
      },
      artifact_, options_);
  // Joined before the first ASSERT, which may return from the test: destroying a joinable thread
  // ends the process. If no transfer report came, there is nothing to join.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().isCanceled()) << path.error().text();
  // Half the server's pause, so the download cannot have simply waited for the next piece.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  const int64_t kept = fileSize(partialPath_);
  EXPECT_GT(kept, 0);
  // What is kept must be an exact prefix of the model, or a later resume would fail verification.
  EXPECT_EQ(read(partialPath_), content_.substr(0, static_cast<size_t>(kept)));
  EXPECT_FALSE(base::pathExists(finalPath_));
}

TEST_F(ModelDownloadTest, CancelDuringBackOffKeepsThePartialFile) {
  answer([](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(503); });
  writePartial(content_.substr(0, 100));
  // With a unit of one hour the test can only end in time if the cancellation cuts the wait short.
  options_.backoffUnit = std::chrono::hours(1);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&] {
    // Cancelling before the request arrived would test an early end and not the back-off after a
    // 503.
    server_->waitForRequests(1, 60s);
    cancel();
  });
  auto path = download(ctx);
  canceller.join();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().isCanceled()) << path.error().text();
  // The failed attempt leaves the existing bytes as they were, ready for a resume.
  EXPECT_EQ(read(partialPath_), content_.substr(0, 100));
}

// One request at a time: the URL rule on the first URL and on each redirect, and the limit on
// response headers.
TEST_F(ModelDownloadTest, OneRequestRefusesUnsafeOrSlowAnswers) {
  server_->handle("/away", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.redirect(302, "http://example.com/model.gguf");
  });
  // Redirects to itself without end, so only the limit on requests in one chain stops it, after
  // 10.
  server_->handle("/loop", [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(302, "/loop"); });
  server_->handle("/moved", [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(301, "/a"); });
  server_->handle("/late", [this](const HttpServerRequest& req, HttpResponseWriter& w) {
    // Sends no headers for 60 s, against the limit of 300 ms set below.
    w.pause(60s);
    serveContent(req, w, content_);
  });
  options_.responseHeaderTimeout = 300ms;
  const std::string base = server_->url();
  struct Case {
    std::string url;
    // A refused first URL gives the bare rule text, while a failure later in the chain names the
    // URL it was about to get or was waiting for.
    std::string error;  // empty: success
    // Requests that reach the loopback server. The refused redirect counts 1, since its target is
    // never contacted.
    size_t requests;
  } cases[] = {
      {"http://example.com/model.gguf", "URL must use HTTPS; HTTP is allowed only for loopback tests", 0},
      {base + "/away",
       "Get \"http://example.com/model.gguf\": URL must use HTTPS; HTTP is allowed only for loopback tests",
       1},
      {base + "/loop", "Get \"/loop\": too many redirects", 10},
      {base + "/late", "Get \"" + base + "/late\": timeout awaiting response headers", 1},
      {base + "/moved", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    (void)base::removeAll(folder_);
    ASSERT_TRUE(base::makeDirs(folder_, 0700));
    const size_t before = server_->requestCount();
    // Calls the single-request step directly, so there is no retry or rotation to hide the error.
    // The progress callback may be null.
    auto part = downloadModelPart(Context::background(), *modelDownloadClient(), c.url, partialPath_, 0,
                                  artifact_.SizeBytes, nullptr, options_);
    EXPECT_EQ(server_->requestCount() - before, c.requests);
    if (c.error.empty()) {
      EXPECT_TRUE(part.status) << part.status.error().text();
      EXPECT_EQ(part.appended, artifact_.SizeBytes);
      EXPECT_EQ(read(partialPath_), content_);
    } else {
      ASSERT_FALSE(part.status);
      EXPECT_EQ(part.status.error().text(), c.error);
      // The request's own timeout must not look like an ended context, because that would stop the
      // whole download where another attempt is due.
      EXPECT_FALSE(part.status.error().isContextEnd());
      EXPECT_EQ(part.appended, 0);
      // None of these failures creates the partial file, since no usable answer arrived.
      EXPECT_FALSE(base::pathExists(partialPath_));
    }
  }
}

// Below 1,000,000 the count is exact, below 1,000,000,000 it is in whole MB, and from there in GB
// with one decimal. The unit is chosen before rounding, so 999,999,999 gives "1000 MB" and not
// "1.0 GB".
TEST(FormatByteCount, DecimalUnits) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {999'999, "999999 bytes"},
      {1'000'000, "1 MB"},
      {527'502'816, "528 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {5'627'044'256, "5.6 GB"},
      {9'073'741'824, "9.1 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tovrel::provider
