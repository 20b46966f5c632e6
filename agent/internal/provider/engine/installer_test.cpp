/*
 * Runs the installer against a loopback HTTP server and temporary folders, with small shell
 * scripts standing in for llama-server. The fixture builds one archive and a manifest whose
 * digests fit it; a test then changes one thing, calls the installer and compares the error text,
 * the folders left on disk and the requests the server counted. Those counts show whether an
 * installed build was reused and which build was chosen. The last two tests call the download and
 * the executable inspection directly, to reach limits, stalls and output formats without a whole
 * installation.
 */
#include "agent/internal/provider/engine/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/engine/archive.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/testing/engine_build.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;
using tovrel::testing::EngineBuild;
using tovrel::testing::HttpResponseWriter;
using tovrel::testing::HttpServer;
using tovrel::testing::HttpServerRequest;

// Success becomes "", so one EXPECT_EQ against the wanted text covers both outcomes, and a case
// that expects success simply wants "".
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}
std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }

// Path inside the archive, including its top folder. The installed ExecutablePath is the build
// folder, a slash and this path.
const std::string kExecutablePath = "llama-b1/llama-server";
// Answers only "--version" and exits with 1 for other arguments, so an install succeeds only if
// the executable was run that way. The extra line on stderr must not disturb the version.
const std::string kScript =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'version: 7001 (c0ffee)'; echo 'built with cc' >&2; exit 0; fi\n"
    "exit 1\n";

// Sorted because directory iteration has no fixed order. A folder that cannot be opened gives an
// empty list, not an exception.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The build of a script as llama-b1/llama-server, with a library file beside it.
EngineBuild buildOf(const std::string& script = kScript) {
  return EngineBuild::make(
             {{kExecutablePath, script, 0755}, {"llama-b1/lib/libggml.so", "not really a library", 0644}},
             kExecutablePath)
      .value();
}

BackendManifestBuild linuxBuild(const std::string& variant, const std::string& url, const EngineBuild& f) {
  return f.manifestBuild(variant, url);
}

// Lists and environment stay empty unless the caller fills them in.
BackendProfile profile(std::string id, std::string variant, std::string accelerator) {
  BackendProfile p;
  p.ID = std::move(id);
  p.Variant = std::move(variant);
  p.Accelerator = std::move(accelerator);
  return p;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::create().value();
    fixture_ = buildOf();
    // The handler reads fixture_ when a request arrives, not when it is registered, so it serves
    // whatever archive the fixture holds then.
    server_->handle("/files/cpu.tar.gz", [this](const HttpServerRequest& req, HttpResponseWriter& w) {
      tovrel::testing::serveContent(req, w, fixture_.archive);
    });
    options_.StateDirectory = state_.path("state");
    options_.Variant = "cpu";
    options_.Hardware = HardwareInfo{"linux", "amd64", {}};
    // The version is also a folder name below backends, so versionDir() has to change along with
    // it.
    manifest_.Version = "llama.cpp-b1";
    manifest_.Builds = {linuxBuild("cpu", server_->url() + "/files/cpu.tar.gz", fixture_)};
    // Gives the profile launch arguments and an environment but no probe arguments, so the install
    // test can check copied values and an empty list alike.
    BackendProfile cpu = profile("portable-cpu", "cpu", "cpu");
    cpu.LaunchArguments = {"--threads", "4"};
    cpu.Environment = {{"GGML_TEST_MARK", "1"}};
    manifest_.Profiles = {cpu};
  }

  std::string versionDir() const { return options_.StateDirectory + "/backends/llama.cpp-b1"; }
  std::string finalDir() const { return versionDir() + "/linux-amd64-cpu"; }

  // Nothing of an installation is left behind but the build folder.
  void expectNoTemporaries() const {
    // Looks only at names that are present, so it also accepts an empty or absent folder. Tests
    // that need the build folder to exist check that themselves.
    for (const std::string& name : entries(versionDir())) EXPECT_EQ(name, "linux-amd64-cpu");
    // Downloaded archives are temporary files directly in the state directory, so one left behind
    // shows up here.
    for (const std::string& name : entries(options_.StateDirectory)) EXPECT_EQ(name, "backends");
  }

  FixtureTree state_;
  EngineBuild fixture_;  // outlives the server, whose threads send its archive
  std::unique_ptr<HttpServer> server_;
  BackendInstallOptions options_;
  BackendManifest manifest_;
};

// Three calls on one state directory: a first install, a second that must reuse it, and a third
// after the folder was altered.
TEST_F(InstallerTest, InstallsActivatesAndFindsItAgainWithoutDownloading) {
  // The archive is reached through a redirect to another loopback path.
  server_->handle("/cpu.tar.gz", [](const HttpServerRequest&, HttpResponseWriter& w) {
    // The relative target stays on the loopback server, where plain HTTP is allowed, so this hop
    // passes the URL check.
    w.redirect(302, "/files/cpu.tar.gz");
  });
  manifest_.Builds[0].URL = server_->url() + "/cpu.tar.gz";
  // Pinned digests may be written in upper case.
  manifest_.Builds[0].ArchiveSHA256 = base::toUpperASCII(fixture_.archiveSHA256);
  manifest_.Builds[0].TreeSHA256 = base::toUpperASCII(fixture_.treeSHA256);
  manifest_.Builds[0].ExecutableSHA256 = base::toUpperASCII(fixture_.executableSHA256);
  std::vector<std::pair<int64_t, int64_t>> progress;
  options_.Progress = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };

  auto installed = ensureBackendInstalled(base::Context::background(), options_, manifest_);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->ExecutablePath, finalDir() + "/" + kExecutablePath);
  // The manifest holds this digest in upper case, yet the record must hold lower case: the
  // installer reports a normalized digest, not the manifest's spelling.
  EXPECT_EQ(installed->ExecutableSHA256, fixture_.executableSHA256);
  EXPECT_EQ(installed->TreeSHA256, fixture_.treeSHA256);
  // The text after "version:" without the leading space; the part in parentheses is kept.
  EXPECT_EQ(installed->RuntimeVersion, "7001 (c0ffee)");
  EXPECT_EQ(installed->Variant, "cpu");
  EXPECT_EQ(installed->ProfileID, "portable-cpu");
  EXPECT_EQ(installed->Accelerator, "cpu");
  EXPECT_EQ(installed->LaunchArguments, (std::vector<std::string>{"--threads", "4"}));
  EXPECT_EQ(installed->Environment, manifest_.Profiles[0].Environment);
  EXPECT_TRUE(installed->ProbeArguments.empty());

  const int64_t size = static_cast<int64_t>(fixture_.archive.size());
  ASSERT_FALSE(progress.empty());
  // The last report must have done equal to total, both the archive's byte count.
  EXPECT_EQ(progress.back(), std::make_pair(size, size));
  // Strictly rising: reporting the same count twice would fail here.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1].first, progress[i].first);

  struct stat st {};
  ASSERT_EQ(::stat(finalDir().c_str(), &st), 0);
  // The mask drops the file type bits. 0700 gives access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(options_.StateDirectory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  expectNoTemporaries();

  // Taken after the first install, so the next call must add nothing to it, not even a request
  // that ends in a redirect.
  const size_t requests = server_->requestCount();
  auto again = ensureBackendInstalled(base::Context::background(), options_, manifest_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *installed);
  EXPECT_EQ(server_->requestCount(), requests);

  // A file added to the build folder makes the tree differ: a full reinstall replaces it.
  state_.write("state/backends/llama.cpp-b1/linux-amd64-cpu/llama-b1/extra", "x");
  // The executable itself is unchanged here, so checking its digest alone would not notice the
  // extra file; the tree digest does.
  auto reinstalled = ensureBackendInstalled(base::Context::background(), options_, manifest_);
  ASSERT_TRUE(reinstalled) << reinstalled.error().text();
  EXPECT_GT(server_->requestCount(), requests);
  // The old folder is replaced as a whole. Unpacking over it would have kept this file.
  EXPECT_FALSE(base::pathExists(finalDir() + "/llama-b1/extra"));
  expectNoTemporaries();
}

// Each case breaks one stage and expects that stage's error text. Whatever fails, the earlier
// build folder must stay as it was and no temporary may remain.
TEST_F(InstallerTest, FailedInstallRemovesTemporariesAndLeavesBuildFolderAlone) {
  // The first hop is loopback and allowed, the second is plain HTTP to another host. The case
  // passes only if redirect targets are checked as well as the manifest's URL.
  server_->handle("/away.tar.gz", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.redirect(302, "http://downloads.example.com/cpu.tar.gz");
  });
  // 64 hex digits, the length of a SHA-256, so the value fails as a mismatch and not because of
  // its form.
  const std::string wrong(64, '0');
  const EngineBuild broken = buildOf("#!/bin/sh\necho 'no version here'\nexit 3\n");
  server_->handle("/files/broken.tar.gz", [&](const HttpServerRequest& req, HttpResponseWriter& w) {
    tovrel::testing::serveContent(req, w, broken.archive);
  });
  const std::string actualArchive = fixture_.archiveSHA256;
  struct Case {
    const char* name;
    std::function<void(BackendManifestBuild&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"archive digest", [&](BackendManifestBuild& b) { b.ArchiveSHA256 = wrong; },
       "verify backend archive: checksum mismatch: expected " + wrong + ", got " + actualArchive},
      {"tree digest", [&](BackendManifestBuild& b) { b.TreeSHA256 = wrong; },
       "verify installed backend tree: checksum mismatch: expected " + wrong + ", got " +
           fixture_.treeSHA256},
      {"executable digest", [&](BackendManifestBuild& b) { b.ExecutableSHA256 = wrong; },
       "verify installed backend: llama-server checksum mismatch: expected " + wrong + ", got " +
           fixture_.executableSHA256},
      {"executable fails",
       [&](BackendManifestBuild& b) {
         // Replaces the whole build, not just its URL, so that all digests fit the broken archive.
         // With the old digests the archive check would fail first and the script would never run.
         b = linuxBuild("cpu", server_->url() + "/files/broken.tar.gz", broken);
       },
       "verify installed backend: read llama-server version: exit status 3: no version here"},
      {"not found", [&](BackendManifestBuild& b) { b.URL = server_->url() + "/missing.tar.gz"; },
       "download backend archive: HTTP 404"},
      {"redirect to plain http elsewhere",
       [&](BackendManifestBuild& b) { b.URL = server_->url() + "/away.tar.gz"; },
       "download backend archive: Get \"http://downloads.example.com/cpu.tar.gz\": URL must use HTTPS; HTTP "
       "is "
       "allowed only for loopback tests"},
      {"executable outside the folder",
       [&](BackendManifestBuild& b) { b.ExecutablePath = "../llama-server"; },
       "unsafe archive path \"../llama-server\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A damaged earlier install: its tree matches nothing, so each call tries to install.
    state_.write("state/backends/llama.cpp-b1/linux-amd64-cpu/marker", "earlier");
    // A fresh copy for each case, so that one case's change does not carry over into the next.
    BackendManifest manifest = manifest_;
    c.change(manifest.Builds[0]);
    auto installed = ensureBackendInstalled(base::Context::background(), options_, manifest);
    EXPECT_EQ(errorOf(installed), c.want);
    // The marker must be the only entry: a failed install neither removes the old folder nor mixes
    // new files into it.
    EXPECT_EQ(entries(finalDir()), std::vector<std::string>{"marker"});
    expectNoTemporaries();
  }
}

// When the tree matches its digest, downloading again would only bring back the same files, so a
// failing executable is reported at once.
TEST_F(InstallerTest, IntactTreeWithUnusableExecutableIsReportedNotReinstalled) {
  const std::string script = "#!/bin/sh\necho broken >&2\nexit 1\n";
  state_.write("state/backends/llama.cpp-b1/linux-amd64-cpu/" + kExecutablePath, script, 0755);
  // Computed from the folder on disk, so the script has to be written first. With the executable
  // digest below also matching, running the script is the only step left to fail.
  manifest_.Builds[0].TreeSHA256 = BackendTreeSHA256(finalDir()).value();
  manifest_.Builds[0].ExecutableSHA256 = base::sha256Hex(script);
  auto installed = ensureBackendInstalled(base::Context::background(), options_, manifest_);
  EXPECT_EQ(errorOf(installed),
            "installed backend \"cpu\" is not usable: read llama-server version: exit status 1: broken");
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_TRUE(base::isRegularFile(finalDir() + "/" + kExecutablePath));
}

TEST_F(InstallerTest, ChoosesTheBuildFromVariantProfileOrHardware) {
  // Every build's archive is missing, so the request shows which build was chosen.
  const std::string base = server_->url() + "/v/";
  // The order matters for the later part of the test, which takes the first entry to be the cpu
  // build.
  manifest_.Builds = {linuxBuild("cpu", base + "cpu.tar.gz", fixture_),
                      linuxBuild("vulkan", base + "vulkan.tar.gz", fixture_),
                      linuxBuild("rocm", base + "rocm.tar.gz", fixture_)};
  // Vulkan has no profile, and its cases still get as far as the download.
  manifest_.Profiles = {profile("linux-amd-rocm", "rocm", "rocm"), profile("portable-cpu", "cpu", "cpu")};
  GPUDevice nvidia;
  nvidia.VendorID = "10de";
  GPUDevice amd;
  amd.VendorID = "1002";
  struct Case {
    std::string variant;
    std::vector<GPUDevice> gpus;
    std::string wantPath;  // "" when no download may start
    std::string wantError;
  };
  const std::string notFound = "download backend archive: HTTP 404";
  // Names match whatever their case and outer spaces, while the error quotes the text as given, as
  // in " metal". Only "auto" and "" fall back: with an NVIDIA card "auto" goes on to vulkan, but
  // an explicit "cuda" fails when no such build exists.
  const Case cases[] = {
      {"LINUX-AMD-ROCM ", {}, "/v/rocm.tar.gz", notFound},
      {"Vulkan", {}, "/v/vulkan.tar.gz", notFound},
      {"", {}, "/v/cpu.tar.gz", notFound},
      {"auto", {amd}, "/v/rocm.tar.gz", notFound},
      // No cuda build: the next candidate of an NVIDIA card is vulkan.
      {"auto", {nvidia}, "/v/vulkan.tar.gz", notFound},
      {"cuda", {nvidia}, "", "backend manifest has no linux/amd64 variant or profile \"cuda\""},
      {" metal", {}, "", "backend manifest has no linux/amd64 variant or profile \" metal\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // The server is shared by all cases and its request list keeps growing, so each case compares
    // with the count before its own call.
    const size_t before = server_->requestCount();
    BackendInstallOptions options = options_;
    options.Variant = c.variant;
    options.Hardware = HardwareInfo{"linux", "amd64", c.gpus};
    EXPECT_EQ(errorOf(ensureBackendInstalled(base::Context::background(), options, manifest_)), c.wantError);
    const auto requests = server_->requests();
    if (c.wantPath.empty()) {
      EXPECT_EQ(requests.size(), before);
    } else {
      // Exactly one more request: after a 404 the installer does not go on to another build.
      // Stopping here on failure also keeps back() off an empty list.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, c.wantPath);
    }
  }

  // Drops the cpu build and its profile, leaving vulkan and rocm. The options list no GPU, so
  // "cpu" is unknown and "auto" has no candidate, each with its own message.
  BackendManifest gpuOnly = manifest_;
  gpuOnly.Builds.erase(gpuOnly.Builds.begin());
  gpuOnly.Profiles.pop_back();
  EXPECT_EQ(errorOf(ensureBackendInstalled(base::Context::background(), options_, gpuOnly)),
            "backend manifest has no linux/amd64 variant or profile \"cpu\"");
  BackendInstallOptions automatic = options_;
  automatic.Variant = "auto";
  EXPECT_EQ(errorOf(ensureBackendInstalled(base::Context::background(), automatic, gpuOnly)),
            "backend manifest has no compatible linux/amd64 build");

  // The manifest's own URL is checked too, with a different prefix from a refused redirect.
  manifest_.Builds[0].URL = "http://downloads.example.com/cpu.tar.gz";
  EXPECT_EQ(errorOf(ensureBackendInstalled(base::Context::background(), options_, manifest_)),
            "invalid backend archive URL: URL must use HTTPS; HTTP is allowed only for loopback tests");
}

TEST(DownloadFileTest, LimitRedirectsAndStall) {
  const std::string content(100000, 'z');  // outlives the server, whose thread sends it
  auto server = HttpServer::create().value();
  server->handle("/file", [&](const HttpServerRequest& req, HttpResponseWriter& w) {
    tovrel::testing::serveContent(req, w, content);
  });
  server->handle("/loop", [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(302, "/loop"); });
  // Sends 10 bytes and then goes quiet for 30 seconds, so the download fails for lack of progress,
  // not for lack of a response.
  server->handle("/stall", [&](const HttpServerRequest& req, HttpResponseWriter& w) {
    tovrel::testing::ServeContentOptions o;
    o.stopAfter = 10;
    o.stallFor = std::chrono::seconds(30);
    tovrel::testing::serveContent(req, w, content, o);
  });
  FixtureTree dir;
  auto client = base::HttpClient::create();
  const int64_t size = static_cast<int64_t>(content.size());

  struct Case {
    const char* path;
    int64_t limit;
    std::string want;
  };
  // The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail with 99999. The
  // count in the last message follows kBackendDownloadMaxRedirects.
  const Case cases[] = {
      {"/file", size, ""},
      {"/file", size - 1, "backend archive exceeds size limit"},
      {"/loop", size, "Get \"/loop\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::to_string(c.limit));
    // All cases write to the same file, so O_TRUNC clears what the previous one left. The
    // descriptor stays owned here because downloadFile does not close it.
    base::UniqueFd fd(::open(dir.path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    int64_t last = 0;
    auto st = downloadFile(base::Context::background(), *client, server->url() + c.path, fd.get(), c.limit,
                           [&](int64_t read) { last = read; });
    EXPECT_EQ(errorOf(st), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(last, size);
      EXPECT_EQ(dir.read("out"), content);
    }
  }

  base::UniqueFd fd(::open(dir.path("stalled").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  // 1.5 seconds is well below the server's 30 seconds of silence, so the stall timeout ends the
  // download first. It also shows that progress may be null.
  auto st = downloadFile(base::Context::background(), *client, server->url() + "/stall", fd.get(), size,
                         nullptr, std::chrono::milliseconds(1500));
  EXPECT_NE(errorOf(st).find("stalled"), std::string::npos) << errorOf(st);
}

TEST(InspectBackendExecutableTest, DigestVersionAndFailures) {
  FixtureTree dir;
  // Prints the variable as its version, or "unset" without it, so "from-profile" appears only if
  // the given environment reached the process.
  const std::string good = dir.script("good", "echo \"version: ${GGML_MARK:-unset}\"");
  // Hashes the file as stored on disk, which is what the inspection hashes too.
  const std::string goodSHA = base::sha256Hex(dir.read("good"));
  const std::string longOutput(300, 'x');
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
    std::string want;         // error
    std::string wantVersion;  // on success
  };
  // The version may come from either stream and on a later line, with spaces around it: "
  // version:  42 (x) " gives "42 (x)". A failed run quotes its output, cut from 300 to 200
  // characters plus an ellipsis; a silent one gives only the exit status. Names with a slash are
  // used as paths, the last one is searched on PATH.
  const Case cases[] = {
      {"good", good, goodSHA, "", "from-profile"},
      {"upper-case digest", good, base::toUpperASCII(goodSHA), "", "from-profile"},
      {"no expected digest", good, "", "", "from-profile"},
      {"digest differs", good, std::string(64, 'f'),
       "llama-server checksum mismatch: expected " + std::string(64, 'f') + ", got " + goodSHA, ""},
      {"version on stderr after noise", dir.script("stderr", "echo starting; echo '  version:  42 (x) ' >&2"),
       "", "", "42 (x)"},
      {"fails with output", dir.script("fails", "echo boom >&2; exit 2"), "",
       "read llama-server version: exit status 2: boom", ""},
      {"fails silently", dir.script("silent", "exit 2"), "", "read llama-server version: exit status 2", ""},
      {"long output cut", dir.script("long", "echo " + longOutput + "; exit 1"), "",
       "read llama-server version: exit status 1: " + longOutput.substr(0, 200) + "…", ""},
      {"no version line", dir.script("noversion", "echo 'llama-server b1'"), "",
       "llama-server did not report a parseable version", ""},
      {"empty version", dir.script("empty", "echo 'version:   '"), "",
       "llama-server did not report a parseable version", ""},
      {"missing", dir.path("missing"), "",
       "find llama-server executable: stat " + dir.path("missing") + ": no such file or directory", ""},
      {"not executable", dir.write("plain", "#!/bin/sh\n", 0644), "",
       "find llama-server executable: exec: \"" + dir.path("plain") + "\": permission denied", ""},
      {"not on PATH", "tovrel-no-such-llama-server", "",
       "find llama-server executable: exec: \"tovrel-no-such-llama-server\": executable file not found in "
       "$PATH",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exe = inspectBackendExecutable(c.path, c.expected, {{"GGML_MARK", "from-profile"}});
    EXPECT_EQ(errorOf(exe), c.want);
    if (exe) {
      EXPECT_EQ(exe->Path, c.path);
      EXPECT_EQ(exe->Version, c.wantVersion);
      // Hashed again from the file, so the digest is checked even where no expected one was given.
      EXPECT_EQ(exe->SHA256, base::sha256Hex(dir.read(base::baseName(c.path))));
    }
  }

  // A run that does not end is stopped with the caller's context.
  const std::string hangs = dir.script("hangs", "sleep 60");
  // 300 milliseconds end before both the 60 second sleep and kBackendVersionTimeout, so the error
  // has to come from the caller's context.
  auto [ctx, cancel] =
      base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
  EXPECT_EQ(errorOf(inspectBackendExecutable(hangs, "", {}, ctx)),
            "read llama-server version: context deadline exceeded");
}

}  // namespace
}  // namespace tovrel::provider
