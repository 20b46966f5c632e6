// Update verification: the signed index with a 1 MiB package list (VerifyIndex alone, and Verify
// with gpgv on a signed release), and the digest check of a 128 MiB package against
// `openssl dgst -sha256` of the same file in the same run. The files are made at run time in a
// work folder under TMPDIR (default /tmp) and removed at the end.
// Target: the package digest at 90% or more of openssl's speed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/desktopupdate/package_file.h"
#include "agent/internal/desktopupdate/verify.h"
#include "agent/internal/testing/signed_repository.h"

namespace {

using namespace tovrel;
using Seconds = std::chrono::duration<double>;

// Taken from the updater's own limit, so the bench follows when that changes. run() writes exactly
// this many bytes, and both digest benchmarks compute their byte rates from it.
constexpr int64_t kPackageBytes = desktopupdate::kMaxPackageBytes;

// What run() prepares and the benchmarks read; it must be filled before they start. It also
// carries the measured times from one benchmark to the next.
struct Setup {
  std::string root;
  std::string deb;
  desktopupdate::VerifiedPackage pkg;
  std::string release, packages;
  std::optional<testing::SigningKey> key;
  // Mean seconds per pass over the package. BM_PackageDigest divides the first by the second, so
  // the openssl run has to come before it.
  double opensslSeconds = 0, digestSeconds = 0;
};
// Benchmark functions receive only their State, so they reach the prepared data through this
// pointer. It points at a local of main(), which outlives the benchmark run.
Setup* gSetup = nullptr;

// Uses the steady clock, so a change of the system time during a pass can't distort the result.
template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// About 1 MiB of stanzas for other packages, then the app's.
std::string largePackageList(const desktopupdate::VerifiedPackage& pkg) {
  std::string list;
  // The size is checked before a stanza is added, so the loop can overshoot by one. A stanza with
  // a four-digit number is 225 bytes and the app's own is of similar size, so the 2048 bytes held
  // back keep the finished list under kMaxIndexBytes.
  for (int i = 0; list.size() < desktopupdate::kMaxIndexBytes - 2048; ++i) {
    list += "Package: other-" + std::to_string(i) + "\nVersion: 1." + std::to_string(i) +
            "\nArchitecture: amd64\nFilename: pool/main/o/other/other_" + std::to_string(i) +
            "_amd64.deb\nSize: 1000\nSHA256: " + std::string(64, 'c') +
            "\nDescription: filler\n a longer line\n\n";
  }
  // Placed last, so a reader going from the top has to pass all the filler before it finds the
  // app. The size and digest are those of the real package file.
  list += "Package: tovrel-provider\nVersion: " + pkg.Version +
          "\nArchitecture: amd64\nFilename: " + pkg.Filename + "\nSize: " + std::to_string(pkg.Size) +
          "\nSHA256: " + pkg.SHA256 + "\n";
  return list;
}

// The time covers the whole command, including starting the process and waiting for it to end, not
// just the hashing.
void BM_OpensslDigest(benchmark::State& state) {
  Setup& s = *gSetup;
  double total = 0;
  for (auto _ : state) {
    const double t = timed([&] {
      base::ProcessSpec spec;
      spec.path = "openssl";
      spec.argv = {"openssl", "dgst", "-sha256", s.deb};
      spec.env = base::currentEnvironment();
      auto run = base::runCommand(base::Context::background(), spec);
      if (!run || !run->status.success()) state.SkipWithError("openssl failed");
    });
    state.SetIterationTime(t);
    total += t;
  }
  // The mean is left in the shared setup for BM_PackageDigest: 0.5 s over 5 passes gives 0.1 s.
  s.opensslSeconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}

void BM_PackageDigest(benchmark::State& state) {
  Setup& s = *gSetup;
  double total = 0;
  for (auto _ : state) {
    const double t = timed([&] {
      // Two outcomes count as failure: the check could not be carried out (no value), or it ran
      // and the file differs (false).
      auto ok = desktopupdate::packageFileMatches(s.deb, s.pkg);
      if (!ok || !*ok) state.SkipWithError("package did not match");
    });
    state.SetIterationTime(t);
    total += t;
  }
  s.digestSeconds = total / static_cast<double>(state.iterations());
  // Both passes cover the same file, so the inverse ratio of times is the ratio of speeds: 0.10 s
  // for openssl and 0.08 s here gives 1.25. The target is 0.9 or more.
  state.counters["speed_vs_openssl"] = s.opensslSeconds / s.digestSeconds;
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}

void BM_VerifyIndex(benchmark::State& state) {
  Setup& s = *gSetup;
  // Read once outside the loop, so that the clock call is not part of the measured work.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto r = desktopupdate::VerifyIndex(s.release, s.packages, now);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Only the package list counts towards the rate; the release text is left out. BM_VerifyWithGpgv
  // counts the same way, so the two rates can be compared.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.packages.size()));
}

// Works from the InRelease and Packages files that run() wrote, so reading them and checking the
// signature come on top of what BM_VerifyIndex measures. The signing key must still exist, as its
// keyring is used here.
void BM_VerifyWithGpgv(benchmark::State& state) {
  Setup& s = *gSetup;
  for (auto _ : state) {
    auto r = desktopupdate::Verify(base::Context::background(), s.root + "/index", s.key->keyring(),
                                   std::chrono::system_clock::now());
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.packages.size()));
}

// Benchmarks run in the order they are registered by default, which puts the openssl figure in
// place first. Manual time makes the SetIterationTime values count, and the fixed 5 passes bound
// the time spent on so large a file.
BENCHMARK(BM_OpensslDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PackageDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VerifyIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyWithGpgv)->Unit(benchmark::kMillisecond);

// Each step feeds the next: the package's digest goes into the list, the release is made from the
// list, and the signature covers the release. A failed step returns 1 before a benchmark has run.
int run(Setup& s) {
  std::string content = base::randomBytes(static_cast<size_t>(kPackageBytes)).value();
  s.deb = s.root + "/package.deb";
  if (!base::writeFileInPlace(s.deb, content)) return 1;
  // The digest is computed from the bytes in memory, so packageFileMatches is held against a value
  // it did not produce itself.
  s.pkg = {"0.12.0", "pool/main/t/tovrel-provider/tovrel-provider_0.12.0_amd64.deb", base::sha256Hex(content),
           kPackageBytes};
  // clear() alone keeps the capacity; the second call asks for the package's memory back before
  // timing starts.
  content.clear();
  content.shrink_to_fit();
  s.packages = largePackageList(s.pkg);
  // The list must be final here, because the release is made from it.
  s.release = testing::releaseText({}, s.packages);
  auto key = testing::SigningKey::create();
  if (!key) {
    std::fprintf(stderr, "signing key: %s\n", key.error().text().c_str());
    return 1;
  }
  s.key.emplace(std::move(*key));
  if (!base::makeDirs(s.root + "/index") ||
      !base::writeFileInPlace(s.root + "/index/InRelease", s.key->clearsign(s.release).value()) ||
      !base::writeFileInPlace(s.root + "/index/Packages", s.packages)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the chosen name over the six X's, so it needs this writable buffer, which then
  // holds the folder's path. An empty TMPDIR is treated like an unset one.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovrel-update-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Setup s;
  s.root = pattern;
  gSetup = &s;
  // The status is held until the folder has been removed, so a failed preparation is cleaned up
  // too.
  const int status = run(s);
  s.key.reset();
  (void)base::removeAll(s.root);
  return status;
}
