// Engine archives against the system's own tools on the same files in the same run:
//   the tree digest of a folder holding one large file against `sha256sum` of that file, and
//   unpacking a tar.gz of engine-like files against `tar xzf`.
// Sizes: TOVREL_BENCH_FILE_MB (default 500) and TOVREL_BENCH_ARCHIVE_MB (compressed, default 100);
// the work folder is made under TMPDIR (default /tmp) and removed at the end.
// Targets: digest at least 90% of sha256sum's speed; unpacking at most 1.2x the time of tar xzf.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/provider/engine/archive.h"

namespace {

using namespace tovrel;

// Reads a whole number of MB from the environment. Unset, empty, non-numeric, zero and negative
// values all give the fallback, while trailing text is ignored, so "250MB" reads as 250. The
// result is still in MB; main shifts it left by 20 to get bytes.
size_t envMegabytes(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<size_t>(n) : fallback;
}

// Main fills in the paths and fileBytes, and writeEngineArchive the other two sizes. The
// benchmarks then read them, the sizes as the byte counts behind their throughput figures.
struct Workspace {
  std::string root;
  std::string tree;     // holds the large file
  std::string bigFile;  // tree/llama-server
  std::string archive;  // engine.tar.gz
  size_t fileBytes = 0;
  size_t archiveBytes = 0;
  size_t unpackedBytes = 0;
};

// Benchmark functions receive only a State, so they reach the workspace through this pointer. It
// refers to a local of main, which must set it before the benchmarks run.
Workspace* gWork = nullptr;

// Bytes shaped like a release build: runs of noise between repeated text, about 2:1 under gzip.
class EngineBytes {
 public:
  // The fixed seed makes every new generator give the same sequence, so runs with the same sizes
  // measure the same content.
  EngineBytes() : rng_(20240611) {}
  void fill(std::string& buf) {
    static const std::string words =
        "ggml_backend_dev_get_props llama_model_load_from_file vk::PhysicalDevice __cxa_throw "
        "GLIBCXX_3.4.29 .rodata .text .eh_frame_hdr cudaMemcpyAsync hipStreamSynchronize ";
    for (size_t i = 0; i < buf.size();) {
      // A run is 64 to 255 bytes, cut to what is left: with 10 bytes remaining it is 10, so i ends
      // exactly at the buffer's size and the writes below stay inside it.
      const size_t run = std::min<size_t>(buf.size() - i, 64 + rng_() % 192);
      if (rng_() % 2 == 0) {
        for (size_t j = 0; j < run; ++j) buf[i + j] = static_cast<char>(rng_());
      } else {
        // Text starts at a random offset and wraps round at the end of words, so a run may be
        // longer than what follows that offset.
        const size_t at = rng_() % words.size();
        for (size_t j = 0; j < run; ++j) buf[i + j] = words[(at + j) % words.size()];
      }
      i += run;
    }
  }

 private:
  std::minstd_rand rng_;
};

bool writeLargeFile(const std::string& path, size_t bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return false;
  EngineBytes gen;
  std::string chunk(size_t{8} << 20, '\0');
  gen.fill(chunk);
  for (size_t done = 0; done < bytes;) {
    // The last piece is cut to fit: 500 MB is written as 62 pieces of 8 MB and one of 4 MB.
    const size_t n = std::min(chunk.size(), bytes - done);
    // Vary each chunk a little so no two are the same.
    chunk[done % chunk.size()] ^= 0x5a;
    if (!base::writeAll(fd.get(), std::string_view(chunk.data(), n))) return false;
    done += n;
  }
  return true;
}

// A tar.gz of an engine-like tree (one large executable, libraries, many small files) that
// grows until the compressed size reaches `target` bytes.
bool writeEngineArchive(Workspace& w, size_t target) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, w.archive.c_str()) != ARCHIVE_OK) return false;
  EngineBytes gen;
  // Appends one regular file filled from the shared generator. The size goes into the header,
  // which must be written before the data, and a short write counts as failure.
  auto add = [&](const std::string& name, size_t size, mode_t perm) {
    std::string data(size, '\0');
    gen.fill(data);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
              archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(size);
    archive_entry_free(e);
    // Counts file contents only, without tar headers or padding.
    w.unpackedBytes += size;
    return ok;
  };
  bool ok = add("llama-b1/llama-server", size_t{24} << 20, 0755);
  for (int i = 0; ok && i < 200; ++i)
    ok = add("llama-b1/share/doc-" + std::to_string(i) + ".txt", 6000, 0644);
  // Filter index -1 asks for the bytes that left the last filter, so this is the compressed size.
  // It is checked before each 8 MB library is added, so the archive can end somewhat above the
  // target.
  for (int i = 0; ok && static_cast<size_t>(archive_filter_bytes(a, -1)) < target; ++i) {
    ok = add("llama-b1/lib/libggml-part" + std::to_string(i) + ".so", size_t{8} << 20, 0755);
  }
  // Closing flushes what gzip still holds and writes the end of the archive, so the size is read
  // after it, and before the handle is freed.
  ok = ok && archive_write_close(a) == ARCHIVE_OK;
  w.archiveBytes = static_cast<size_t>(archive_filter_bytes(a, -1));
  archive_write_free(a);
  return ok;
}

void runTool(benchmark::State& state, std::vector<std::string> argv) {
  base::ProcessSpec spec;
  // Copied before argv is moved from on the next line.
  spec.path = argv[0];
  spec.argv = std::move(argv);
  spec.env = base::currentEnvironment();
  auto out = base::runCommand(base::Context::background(), spec);
  // An error marks the run as failed, which keeps its time out of the reporter's ratios.
  if (!out || !out->status.success()) state.SkipWithError(("run " + spec.argv[0] + " failed").c_str());
}

void BM_TreeDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = provider::BackendTreeSHA256(gWork->tree);
    if (!digest) state.SkipWithError(digest.error().text().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gWork->fileBytes));
}

void BM_Sha256sum(benchmark::State& state) {
  for (auto _ : state) runTool(state, {"sha256sum", gWork->bigFile});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gWork->fileBytes));
}

// Each run unpacks into a fresh folder; removing it is not timed.
template <class Unpack>
void unpackLoop(benchmark::State& state, Unpack unpack) {
  const std::string dest = gWork->root + "/unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    (void)base::removeAll(dest);
    (void)base::makeDirs(dest, 0700);
    state.ResumeTiming();
    unpack(dest);
  }
  (void)base::removeAll(dest);
  // The rate counts unpacked bytes, so it is the speed of output, not of reading the archive.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gWork->unpackedBytes));
}

void BM_UnpackTarGZ(benchmark::State& state) {
  unpackLoop(state, [&](const std::string& dest) {
    auto st = provider::extractTarGZ(gWork->archive, dest);
    if (!st) state.SkipWithError(st.error().text().c_str());
  });
}

void BM_TarXzf(benchmark::State& state) {
  unpackLoop(state, [&](const std::string& dest) {
    runTool(state, {"tar", "xzf", gWork->archive, "-C", dest});
  });
}

// Wall time is used because the tools do their work in child processes, whose CPU time is not this
// process's own.
BENCHMARK(BM_TreeDigest)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_UnpackTarGZ)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_TarXzf)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Keeps each benchmark's mean real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours are used only when standard output is a terminal, so redirected output has no escape
  // codes.
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Failed runs and the aggregates of repetitions are left out. The key is the bare function
      // name, without the suffixes that MinTime and UseRealTime add to the printed name, so main
      // can look up "BM_TreeDigest". A later repetition replaces an earlier one.
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a benchmark with no stored time, for example one that was filtered out or failed;
  // main then prints no ratio.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovrel-archive-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Workspace w;
  w.root = pattern;
  w.tree = w.root + "/tree";
  w.bigFile = w.tree + "/llama-server";
  w.archive = w.root + "/engine.tar.gz";
  w.fileBytes = envMegabytes("TOVREL_BENCH_FILE_MB", 500) << 20;
  gWork = &w;
  // The order matters: the tree folder must exist before the large file is written into it, and
  // the first failure skips the remaining steps.
  if (!base::makeDirs(w.tree, 0700) || !writeLargeFile(w.bigFile, w.fileBytes) ||
      !writeEngineArchive(w, envMegabytes("TOVREL_BENCH_ARCHIVE_MB", 100) << 20)) {
    std::fprintf(stderr, "preparing %s failed\n", w.root.c_str());
    (void)base::removeAll(w.root);
    return 1;
  }
  std::printf("large file %zu MB; archive %zu MB compressed, %zu MB unpacked\n", w.fileBytes >> 20,
              w.archiveBytes >> 20, w.unpackedBytes >> 20);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  (void)base::removeAll(w.root);

  const double digest = reporter.time("BM_TreeDigest"), sum = reporter.time("BM_Sha256sum");
  const double unpack = reporter.time("BM_UnpackTarGZ"), tar = reporter.time("BM_TarXzf");
  if (digest > 0 && sum > 0) {
    // Both read the same bytes, so the ratio of speeds is the inverse ratio of times: 400 ms for
    // the digest against 380 ms for sha256sum gives 0.95.
    std::printf("tree digest speed / sha256sum speed: %.2f (target >= 0.90)\n", sum / digest);
  }
  // This one compares times directly, so lower is better: 1100 ms against 1000 ms gives 1.10.
  if (unpack > 0 && tar > 0) std::printf("unpack time / tar xzf time: %.2f (target <= 1.20)\n", unpack / tar);
  return 0;
}
