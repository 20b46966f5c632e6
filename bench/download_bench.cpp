// Model downloads from a loopback HTTP server against `curl -o` of the same file in the same run:
//   a whole download (transfer, digest and rename) against curl writing the file, and a resumed
//   download whose partial file already holds the first half, with the bytes the server sent.
// Size: TOVREL_BENCH_DOWNLOAD_MB (default 1024); the file is made at run time in a work folder
// under TMPDIR (default /tmp), removed at the end.
// Target: the whole download at least 90% of curl's throughput; a resume fetches only the
// missing bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/provider/models/download.h"
#include "agent/internal/testing/servers/http_server.h"

namespace {

using namespace tovrel;
using Seconds = std::chrono::duration<double>;

// Passes every call on and counts the body bytes written.
class CountingWriter final : public testing::HttpResponseWriter {
 public:
  // Wraps the server's own writer for one request and holds references only, so both the writer
  // and the counter must outlive it.
  CountingWriter(HttpResponseWriter& inner, std::atomic<int64_t>& sent) : inner_(inner), sent_(sent) {}
  bool respond(int status, std::string_view body, const base::HttpHeaders& headers) override {
    // The bytes are counted before they are passed on, so whatever the client has received is
    // already in the count when its download returns. A piece whose write fails is counted too.
    sent_ += static_cast<int64_t>(body.size());
    return inner_.respond(status, body, headers);
  }
  bool begin(int status, const base::HttpHeaders& headers) override { return inner_.begin(status, headers); }
  bool write(std::string_view piece) override {
    sent_ += static_cast<int64_t>(piece.size());
    return inner_.write(piece);
  }
  bool end() override { return inner_.end(); }
  // Raw bytes are passed on uncounted; the total covers only what goes through respond and write.
  bool respondRaw(std::string_view bytes) override { return inner_.respondRaw(bytes); }
  void cut() override { inner_.cut(); }
  bool pause(std::chrono::milliseconds d) override { return inner_.pause(d); }
  bool started() const override { return inner_.started(); }

 private:
  HttpResponseWriter& inner_;
  std::atomic<int64_t>& sent_;
};

// Lives in main's frame for the whole run. The request handler and the benchmarks share it, and
// content is a view of the mapped source file, valid only while that mapping stands.
struct Setup {
  std::string root;
  std::string source;  // the served file
  std::string_view content;
  std::unique_ptr<testing::HttpServer> server;
  std::atomic<int64_t> sent{0};
  provider::CatalogModelArtifact artifact;
  std::string folder;
  std::string finalPath;
  std::string partialPath;
  // Mean seconds per run of each measurement, for the summary.
  double curlSeconds = 0;
  double downloadSeconds = 0;
  double verifyTailSeconds = 0;
  double resumeSeconds = 0;
  // Bytes per resumed run: the half the partial file lacks, and what the server sent for it.
  int64_t resumeMissing = 0;
  int64_t resumeFetched = 0;
};

// Benchmark functions receive only their State, so they reach the setup through this pointer. They
// dereference it unchecked: main must set it before running them.
Setup* gSetup = nullptr;

// Unset, empty, non-numeric, zero and negative values all give the fallback. Parsing stops at the
// first character that is no digit, so "512MB" counts as 512.
int64_t envMegabytes(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const long long n = std::strtoll(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

// Incompressible bytes from a fast generator, written in 8 MiB pieces.
bool writeSourceFile(const std::string& path, int64_t bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  std::vector<uint64_t> words((size_t{8} << 20) / sizeof(uint64_t));
  // The state must start nonzero, since shifts and xors of zero stay zero and the file would be
  // all zeros. A fixed start gives the same bytes in each run.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t done = 0; done < bytes;) {
    for (auto& w : words) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last piece is cut to what is left: 20 MiB is written as 8, 8 and 4 MiB.
    const size_t n = static_cast<size_t>(std::min<int64_t>(words.size() * sizeof(uint64_t), bytes - done));
    if (!base::writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(words.data()), n)))
      return false;
    done += static_cast<int64_t>(n);
  }
  return true;
}

void removeOutputs(const Setup& s) {
  (void)base::removeAll(s.finalPath);
  (void)base::removeAll(s.partialPath);
}

// One whole download; seconds from the first verification report to the end go to verifyTail.
bool runDownload(benchmark::State& state, Setup& s, double* verifyTail) {
  // The zero time point means that no verification report has come yet. The callback may run many
  // times, and only the first verifying report sets the start.
  std::chrono::steady_clock::time_point verifyStart{};
  auto result = provider::downloadCatalogModel(
      base::Context::background(), nullptr, s.folder,
      [&](int64_t, int64_t, bool verifying) {
        if (verifying && verifyStart == std::chrono::steady_clock::time_point{}) {
          verifyStart = std::chrono::steady_clock::now();
        }
      },
      s.artifact, {});
  if (!result) {
    // The callers ignore the returned bool; they learn of the failure from error_occurred() after
    // their loops.
    state.SkipWithError(result.error().text().c_str());
    return false;
  }
  // The tail is added to the caller's sum, not assigned, and stays as it was if verification was
  // never reported.
  if (verifyTail != nullptr && verifyStart != std::chrono::steady_clock::time_point{}) {
    *verifyTail += Seconds(std::chrono::steady_clock::now() - verifyStart).count();
  }
  return true;
}

template <class Body>
double timed(Body body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void BM_CurlDownload(benchmark::State& state) {
  Setup& s = *gSetup;
  const std::string out = s.root + "/curl.out";
  double total = 0;
  for (auto _ : state) {
    (void)base::removeAll(out);
    base::ProcessSpec spec;
    spec.path = "curl";
    // With -f an HTTP error becomes a failing exit status instead of a saved error page, and
    // --noproxy keeps a proxy set in the inherited environment out of the loopback transfer.
    spec.argv = {"curl", "-s", "-f", "--noproxy", "*", "-o", out, s.artifact.DownloadURLs[0]};
    spec.env = base::currentEnvironment();
    // The time includes starting curl and waiting for its exit, which weighs more the smaller the
    // file is.
    const double t = timed([&] {
      auto run = base::runCommand(base::Context::background(), spec);
      if (!run || !run->status.success()) state.SkipWithError("curl failed");
    });
    state.SetIterationTime(t);
    total += t;
  }
  (void)base::removeAll(out);
  // Leaving here keeps curlSeconds at 0, which main takes as "not measured"; it also avoids a
  // division by zero.
  if (state.iterations() == 0 || state.error_occurred()) return;
  s.curlSeconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * s.artifact.SizeBytes);
}

void BM_ModelDownload(benchmark::State& state) {
  Setup& s = *gSetup;
  double total = 0, tail = 0;
  for (auto _ : state) {
    // Done outside the timed part, so that each run starts with neither a finished nor a partial
    // file and deletion costs nothing in the result.
    removeOutputs(s);
    const double t = timed([&] { runDownload(state, s, &tail); });
    state.SetIterationTime(t);
    total += t;
  }
  removeOutputs(s);
  const auto n = static_cast<double>(state.iterations());
  if (n == 0 || state.error_occurred()) return;
  s.downloadSeconds = total / n;
  // Five runs with 0.4 s of verification each sum to 2.0 s, giving a mean of 0.4 s and a counter
  // of 400 ms.
  s.verifyTailSeconds = tail / n;
  state.counters["verify_tail_ms"] = s.verifyTailSeconds * 1000;
  state.SetBytesProcessed(state.iterations() * s.artifact.SizeBytes);
}

// The partial file holds the first half; only the second half should cross the connection.
void BM_ResumedDownload(benchmark::State& state) {
  Setup& s = *gSetup;
  // With the default 1024 MiB, the partial file holds 512 MiB and 512 MiB are missing.
  const int64_t half = s.artifact.SizeBytes / 2;
  double total = 0;
  int64_t fetched = 0;
  for (auto _ : state) {
    removeOutputs(s);
    // The folder is the download's own: it may not exist yet when this runs before the others.
    auto folder = base::makeDirs(s.folder, 0700);
    if (!folder ||
        !base::writeFileInPlace(s.partialPath, s.content.substr(0, static_cast<size_t>(half)), 0600)) {
      state.SkipWithError("write partial file failed");
      break;
    }
    // Reset just before each download, so the count read after it belongs to this run alone.
    s.sent = 0;
    const double t = timed([&] { runDownload(state, s, nullptr); });
    state.SetIterationTime(t);
    total += t;
    fetched += s.sent.load();
  }
  removeOutputs(s);
  const auto n = static_cast<int64_t>(state.iterations());
  if (n == 0 || state.error_occurred()) return;
  s.resumeSeconds = total / static_cast<double>(n);
  s.resumeMissing = s.artifact.SizeBytes - half;
  // A download that started over would show the full size here, twice the missing bytes.
  s.resumeFetched = fetched / n;
  state.counters["missing_bytes"] = static_cast<double>(s.resumeMissing);
  state.counters["fetched_bytes"] = static_cast<double>(s.resumeFetched);
  // Throughput is taken over the missing bytes, not the whole file, as only they need
  // transferring.
  state.SetBytesProcessed(n * s.resumeMissing);
}

// The iteration counts are fixed because each one moves a whole file or half of one.
BENCHMARK(BM_CurlDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ModelDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResumedDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  // Not const, because mkdtemp replaces the X characters in place; the result becomes the root
  // folder.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovrel-download-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Setup s;
  s.root = pattern;
  s.source = s.root + "/source.gguf";
  s.folder = s.root + "/models";
  // The shift turns MiB into bytes: 1024 becomes 1073741824.
  const int64_t size = envMegabytes("TOVREL_BENCH_DOWNLOAD_MB", 1024) << 20;
  // Each return after this point must call it first, or the large source file stays on disk.
  auto cleanup = [&] { (void)base::removeAll(s.root); };
  if (!writeSourceFile(s.source, size)) {
    std::fprintf(stderr, "writing %s failed\n", s.source.c_str());
    cleanup();
    return 1;
  }
  base::UniqueFd fd(::open(s.source.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open is turned into MAP_FAILED, so one check covers both steps.
  void* map =
      fd ? ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd.get(), 0) : MAP_FAILED;
  if (map == MAP_FAILED) {
    std::perror("mmap");
    cleanup();
    return 1;
  }
  s.content = std::string_view(static_cast<const char*>(map), static_cast<size_t>(size));
  auto server = testing::HttpServer::create();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    cleanup();
    return 1;
  }
  s.server = std::move(*server);
  // The handler reads the mapping and the counter through s at each request, so the server must
  // stop before either goes away.
  s.server->handle("/source.gguf",
                   [&s](const testing::HttpServerRequest& req, testing::HttpResponseWriter& w) {
                     CountingWriter counting(w, s.sent);
                     testing::ServeContentOptions options;
                     options.pieceSize = size_t{1} << 20;
                     testing::serveContent(req, counting, s.content, options);
                   });
  auto digest = base::sha256FileHex(s.source);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().text().c_str());
    cleanup();
    return 1;
  }
  s.artifact.Filename = "model.gguf";
  s.artifact.SHA256 = *digest;
  s.artifact.SizeBytes = size;
  s.artifact.Distribution = "direct_download";
  s.artifact.DownloadURLs = {s.server->url() + "/source.gguf"};
  s.finalPath = s.folder + "/model.gguf";
  s.partialPath = s.finalPath + ".part";
  gSetup = &s;
  std::printf("file %lld MiB served from %s\n", static_cast<long long>(size >> 20), s.server->url().c_str());

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Both moved the same bytes, so the throughput ratio is the inverse ratio of the times: 0.9 s
  // for curl and 1.0 s for the download give 0.90. If a filter leaves out either benchmark, its
  // time is 0 and the line is not printed.
  if (s.curlSeconds > 0 && s.downloadSeconds > 0) {
    std::printf(
        "download throughput / curl -o throughput: %.2f (target >= 0.90); verification after the "
        "transfer: %.0f ms of %.0f ms\n",
        s.curlSeconds / s.downloadSeconds, s.verifyTailSeconds * 1000, s.downloadSeconds * 1000);
  }
  if (s.resumeSeconds > 0) {
    std::printf("resume from the middle: %lld bytes missing, %lld bytes fetched (target: equal)\n",
                static_cast<long long>(s.resumeMissing), static_cast<long long>(s.resumeFetched));
  }
  // The server goes first, since its handler reads from the mapping that is released next.
  s.server.reset();
  ::munmap(map, static_cast<size_t>(size));
  cleanup();
  return 0;
}
