// scripts/pin-engine-manifest as a release runs it, on a manifest whose archives a loopback server
// made here serves: what it writes, what it refuses, and that the agent's installer accepts the
// pinned result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/process.h"
#include "agent/internal/provider/common/placeholder_digest.h"
#include "agent/internal/provider/engine/installer.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/testing/engine_build.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

using base::json::OJson;
using testing::EngineBuild;
using testing::HttpResponseWriter;
using testing::HttpServerRequest;

const std::string kPlaceholder(kPlaceholderSHA256);

// The version goes into both the script and the library file, so builds with different versions
// differ in their executable and tree digests. Digests written to the wrong build would therefore
// show.
EngineBuild buildAnswering(const std::string& version) {
  const std::string script = "#!/bin/sh\necho 'version: " + version + "'\n";
  return EngineBuild::make(
             {{"llama-b1/llama-server", script, 0755}, {"llama-b1/lib/libggml.so", version, 0644}},
             "llama-b1/llama-server")
      .value();
}

struct PinRun {
  base::ExitStatus status;
  std::string out;
  std::string err;
};

// Serves real archives over loopback HTTP and runs the script as a child process on a manifest in
// a temporary tree. Each test edits or uses doc_, the unpinned manifest that SetUp prepares.
class PinEngineManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::HttpServer::create().value();
    for (const auto& [path, archive] :
         {std::pair{"/cpu.tar.gz", &cpu_.archive}, std::pair{"/sycl.tar.gz", &sycl_.archive},
          std::pair{"/short.tar.gz", &short_}, std::pair{"/other.tar.gz", &noExecutable_.archive}}) {
      // The lambda copies a pointer. The list of pairs ends with the loop, but the strings pointed
      // to are members of the fixture.
      server_->handle(path, [archive](const HttpServerRequest& r, HttpResponseWriter& w) {
        testing::serveContent(r, w, *archive);
      });
    }
    // The cpu build's archive digest is published; the sycl one's is not, and its tree digest is
    // stale. The windows build is never fetched (its address answers 404).
    BackendManifestBuild cpu = cpu_.manifestBuild("cpu", server_->url() + "/cpu.tar.gz");
    // The sycl build covers the case where the archive digest is taken from the download.
    BackendManifestBuild sycl = sycl_.manifestBuild("sycl", server_->url() + "/sycl.tar.gz");
    BackendManifestBuild windows = cpu_.manifestBuild("cpu", server_->url() + "/win.zip");
    cpu.TreeSHA256 = cpu.ExecutableSHA256 = kPlaceholder;
    sycl.ArchiveSHA256 = sycl.ExecutableSHA256 = kPlaceholder;
    // 64 hex digits that are not the placeholder: the tool has to overwrite this one too.
    sycl.TreeSHA256 = std::string(64, 'a');
    windows.OS = "windows";
    windows.ArchiveFormat = "zip";
    windows.ExecutablePath = "llama-server.exe";
    windows.ArchiveSHA256 = windows.TreeSHA256 = windows.ExecutableSHA256 = kPlaceholder;
    // The order sets the indices used in the tests: sycl is builds[0], cpu builds[1], windows
    // builds[2]. With sycl first, a failure in the cpu build comes after another build has been
    // pinned.
    doc_ = OJson::parse(testing::backendManifestDocument("llama.cpp-b1", {sycl, cpu, windows}));
    doc_["profiles"] = OJson::array({{{"id", "portable-cpu"}, {"variant", "cpu"}, {"accelerator", "cpu"}}});
  }

  // Uses the same layout as the tool's output, two spaces and a final newline, so that whole files
  // can be compared as text.
  std::string write(const OJson& doc) const {
    return tree_.write("manifest.json", base::json::dumpIndented(doc, 2) + "\n", 0644);
  }

  // Runs the script to its end and returns its exit status and both outputs. If it could not be
  // run, the test is marked failed and an empty PinRun comes back.
  PinRun pin(const std::string& manifest) const {
    base::ProcessSpec spec;
    spec.path = std::string(TOVREL_SOURCE_DIR) + "/scripts/pin-engine-manifest";
    spec.argv = {spec.path, manifest};
    spec.env = base::envWith(base::currentEnvironment(), "TOVREL_BUILD_TREE", base::dirName(TOVREL_BIN_DIR));
    // The work folder is thereby created next to the manifest, where a leftover would show up in a
    // directory listing.
    spec.env = base::envWith(spec.env, "TMPDIR", tree_.root());
    auto run = base::runCommand(base::Context::background(), spec);
    EXPECT_TRUE(run) << run.error().text();
    if (!run) return {};
    return {run->status, run->stdoutText, run->stderrText};
  }

  // Members are destroyed in reverse order: the server goes first, then the archives it sends, and
  // this tree last.
  testtree::FixtureTree tree_;
  // The archives outlive the server, whose threads send them.
  const EngineBuild cpu_ = buildAnswering("1 (cpu)");
  const EngineBuild sycl_ = buildAnswering("1 (sycl)");
  // One byte short of the size that the cpu build declares. It is initialised from cpu_ and so has
  // to be declared after it.
  const std::string short_ = cpu_.archive.substr(0, cpu_.archive.size() - 1);
  // A well-formed archive that lacks the llama-b1/llama-server path the manifest names.
  const EngineBuild noExecutable_ =
      EngineBuild::make({{"llama-b1/other", "x", 0755}}, "llama-b1/other").value();
  std::unique_ptr<testing::HttpServer> server_;
  OJson doc_;
};

TEST_F(PinEngineManifest, WritesTheDigestsTheInstallerDemands) {
  const std::string manifest = write(doc_);
  const PinRun run = pin(manifest);
  ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;

  // Only the linux/amd64 builds' digests change; everything else stays as written.
  OJson want = doc_;
  // All three digests of the sycl build are new. The cpu build below gets only two, because its
  // archive digest was already published and must stay.
  want["builds"][0]["archive_sha256"] = sycl_.archiveSHA256;
  want["builds"][0]["tree_sha256"] = sycl_.treeSHA256;
  want["builds"][0]["executable_sha256"] = sycl_.executableSHA256;
  want["builds"][1]["tree_sha256"] = cpu_.treeSHA256;
  want["builds"][1]["executable_sha256"] = cpu_.executableSHA256;
  const std::string pinned = base::readFileBounded(manifest, 1 << 20).value();
  // Comparing the full text also covers key order, indentation and the untouched windows build.
  EXPECT_EQ(pinned, base::json::dumpIndented(want, 2) + "\n");
  EXPECT_NE(run.out.find("linux/amd64/sycl: " + server_->url() +
                         "/sycl.tar.gz: " + std::to_string(sycl_.archive.size()) + " bytes, archive_sha256 " +
                         sycl_.archiveSHA256 + " taken from this download"),
            std::string::npos)
      << run.out;
  // The file is replaced by the run, so its 0644 mode has to be carried over explicitly.
  struct stat st {};
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing is left in the work folder's place.
  EXPECT_EQ(std::vector<std::string>{"manifest.json"}, [&] {
    // Lists the root before the installer below creates its state folder there; the manifest must
    // be the only entry.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tree_.root()))
      names.push_back(e.path().filename());
    return names;
  }());

  // The agent installs each pinned build from the same server.
  BackendManifest read = decodeBackendManifest(pinned).value();
  // Installing is the real proof: the installer is given the pinned manifest and has to accept the
  // digests the tool wrote.
  for (const auto& [variant, build] : {std::pair{"cpu", &cpu_}, std::pair{"sycl", &sycl_}}) {
    SCOPED_TRACE(variant);
    BackendInstallOptions options;
    options.StateDirectory = tree_.path("state");
    options.Variant = variant;
    options.Hardware = HardwareInfo{"linux", "amd64", {}};
    auto installed = ensureBackendInstalled(base::Context::background(), options, read);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(installed->ExecutableSHA256, build->executableSHA256);
  }
}

// Every case spoils only the cpu build. The sycl build before it pins without error, so an
// unchanged file also shows that no partial result is written.
TEST_F(PinEngineManifest, RefusesWhatDoesNotMatchAndWritesNothing) {
  const std::string cpu = server_->url() + "/cpu.tar.gz";
  const std::string size = std::to_string(cpu_.archive.size());
  // The want texts begin with the build's key and name the step that refused, so a case cannot
  // pass because of an error from another step. Declaring one byte too few, for example, must fail
  // during the download, not in the size comparison after it.
  const struct {
    const char* name;
    std::function<void(OJson&)> edit;  // of the cpu build
    std::string want;                  // in the error
  } cases[] = {
      {"larger than declared", [](OJson& b) { b["archive_bytes"] = b["archive_bytes"].get<int64_t>() - 1; },
       "linux/amd64/cpu: download " + cpu + ": backend archive exceeds size limit"},
      {"smaller than declared", [&](OJson& b) { b["url"] = server_->url() + "/short.tar.gz"; },
       "linux/amd64/cpu: " + server_->url() + "/short.tar.gz has " + std::to_string(short_.size()) +
           " bytes, the manifest says " + size},
      {"another digest", [](OJson& b) { b["archive_sha256"] = std::string(64, 'b'); },
       "linux/amd64/cpu: verify backend archive " + cpu + ": checksum mismatch: expected " +
           std::string(64, 'b') + ", got " + cpu_.archiveSHA256},
      {"not served", [&](OJson& b) { b["url"] = server_->url() + "/missing.tar.gz"; },
       "linux/amd64/cpu: download " + server_->url() + "/missing.tar.gz: HTTP 404"},
      {"no executable in the archive",
       [&](OJson& b) {
         // Address, digest and size all change together, so that the archive passes the earlier
         // checks and only the missing executable is left to fail.
         b["url"] = server_->url() + "/other.tar.gz";
         b["archive_sha256"] = noExecutable_.archiveSHA256;
         b["archive_bytes"] = noExecutable_.archive.size();
       },
       "linux/amd64/cpu: the archives hold no file \"llama-b1/llama-server\""},
      {"plain http elsewhere", [](OJson& b) { b["url"] = "http://downloads.example/cpu.tar.gz"; },
       "linux/amd64/cpu: invalid backend archive URL: URL must use HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that edits do not add up.
    OJson doc = doc_;
    c.edit(doc["builds"][1]);
    const std::string manifest = write(doc);
    const std::string before = base::readFileBounded(manifest, 1 << 20).value();
    const PinRun run = pin(manifest);
    // Status 1 is a failed run; a wrong argument count would give 2.
    EXPECT_EQ(run.status.code, 1) << run.out;
    EXPECT_NE(run.err.find("pin-engine-manifest: " + c.want), std::string::npos) << run.err;
    EXPECT_EQ(base::readFileBounded(manifest, 1 << 20).value(), before);
  }
}

}  // namespace
}  // namespace tovrel::provider
