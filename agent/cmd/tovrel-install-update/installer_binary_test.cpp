// The real tovrel-install-update program as pkexec runs it: as root with PKEXEC_UID, and always in
// a disposable root, an overlay over / whose changes land on a tmpfs of a private mount namespace,
// with the real dpkg-deb, dpkg-query and apt-get. The root holds the test's folder at its own
// path, the test's keyring at the fixed keyring path and a folder of the test at /var/tmp, so that
// nothing the installer or a package tool does reaches the machine's own package database,
// /usr/share or /var/tmp; the guard below fails the program if the machine's own tovrel-provider
// changed all the same. Skipped when not root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/testing/machine_packages.h"
#include "agent/internal/testing/signed_repository.h"

namespace tovrel::installer {
namespace {

using testing::TestPackage;

// For every test of this program, the installer's unit tests included.
[[maybe_unused]] ::testing::Environment* const kMachineGuard =
    ::testing::AddGlobalTestEnvironment(new testing::MachinePackageGuard);

constexpr uid_t kCaller = 4242;

// A root starts with the machine's own packages, which may include tovrel-provider: the cases that
// depend on what is installed remove it there first.
const std::string kPurgeApp =
    "if dpkg-query --show tovrel-provider >/dev/null 2>&1; then\n"
    "  out=$(dpkg --purge tovrel-provider 2>&1) || { echo \"$out\" >&2; exit 125; }\n"
    "fi\n"
    "! dpkg-query --show tovrel-provider >/dev/null 2>&1 || { echo 'still installed' >&2; exit 125; }\n";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// What a folder holds, file by file: kind, mode, owner and content digest.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st = {};
    const std::string path = e.path().string();
    ::lstat(path.c_str(), &st);
    std::string digest;
    if (S_ISREG(st.st_mode)) digest = base::sha256FileHex(path).value_or("");
    out[e.path().filename().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                                        std::to_string(st.st_size) + " " + digest;
  }
  return out;
}

class InstallerBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) key_ = new testing::SigningKey(testing::SigningKey::create().value());
  }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the installer as root in a disposable root";
    char tmpl[] = "/tmp/tovrel-installer-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // the unprivileged run must reach the program's copy
    for (const auto& [sub, mode] : std::map<std::string, mode_t>{
             {"bin", 0755}, {"keyrings", 0755}, {"vartmp", 01777}, {"layers", 0700}})
      ASSERT_TRUE(base::makeDirs(dir_ + "/" + sub, mode));
    // The program is copied into the test's folder, which the root holds wherever the build is.
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(TOVREL_BIN_DIR "/tovrel-install-update", installer(), ec))
        << ec.message();
    ASSERT_TRUE(base::writeFileInPlace(dir_ + "/keyrings/tovrel-archive-keyring.gpg",
                                       base::readFileBounded(key_->keyring(), 1 << 20).value(), 0644));
    if (inRoot("", {"true"}, {}).status != 0)
      GTEST_SKIP() << "no private mount namespace or overlay over / here";
    auto repo = testing::writeTestRepository(dir_ + "/repo", *key_, {{.version = "0.12.0"}});
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = *repo;
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::removeAll(dir_);
  }

  std::string installer() const { return dir_ + "/bin/tovrel-install-update"; }

  // Runs argv with env in a new disposable root, after the shell script `prepare` (if any) ran
  // there as root with the system's search path. In a new mount namespace: a tmpfs for the
  // overlay's layers, the overlay over /, /dev, /proc, the test's folder at its own path, its
  // keyring folder over /usr/share/keyrings and its vartmp folder over /var/tmp. All of it goes
  // with the namespace when argv ends.
  Outcome inRoot(const std::string& prepare, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env) {
    const std::string l = dir_ + "/layers", m = l + "/m";
    const std::string setup =
        "mount -t tmpfs -o mode=0700 tmpfs " + l + " && mkdir " + l + "/u " + l + "/w " + m +
        " && mount -t overlay overlay -o lowerdir=/,upperdir=" + l + "/u,workdir=" + l + "/w " + m +
        " && mount --rbind /dev " + m + "/dev && mount -t proc proc " + m + "/proc && mkdir -p " + m + dir_ +
        " " + m + "/usr/share/keyrings " + m + "/var/tmp && mount --bind " + dir_ + " " + m + dir_ +
        " && mount --bind " + dir_ + "/keyrings " + m + "/usr/share/keyrings && mount --bind " + dir_ +
        "/vartmp " + m + "/var/tmp && exec \"$@\"";
    const std::string inside =
        prepare.empty() ? "exec \"$@\""
                        : "(PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" + prepare + ") || exit\nexec \"$@\"";
    base::ProcessSpec spec;
    spec.path = "/usr/bin/unshare";
    spec.argv = {"unshare",          "--mount", "--propagation", "private", "/bin/sh", "-c", setup, "sh",
                 "/usr/sbin/chroot", m,         "/bin/sh",       "-c",      inside};
    spec.argv.push_back("sh");
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    spec.env = env;
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(240));
    auto run = base::runCommand(ctx, std::move(spec), 1 << 20);
    EXPECT_TRUE(run) << (run ? "" : run.error().text());
    if (!run) return {};
    return {run->status.code, run->stdoutText, run->stderrText};
  }

  // The repository's update staged in a new folder, every file owned by the caller.
  std::string stage(const std::string& name, const testing::TestRepository& repo,
                    const std::string& version = "0.12.0") {
    const std::string folder = dir_ + "/" + name;
    EXPECT_TRUE(testing::stageTestUpdate(repo, version, folder));
    EXPECT_EQ(::chown(folder.c_str(), kCaller, kCaller), 0);
    for (const char* f : {"InRelease", "Packages", "package.deb"})
      EXPECT_EQ(::chown((folder + "/" + f).c_str(), kCaller, kCaller), 0);
    return folder;
  }

  // A repository whose index claims tovrel-provider 0.12.0 for amd64 while the package's own
  // control fields are `control`.
  testing::TestRepository forged(const std::string& name, const TestPackage& control) {
    const std::string root = dir_ + "/" + name;
    auto built = testing::buildTestPackage(root, control);
    EXPECT_TRUE(built);
    const std::string claimed = root + "/pool/main/t/tovrel-provider/tovrel-provider_0.12.0_amd64.deb";
    if (*built != claimed) {
      EXPECT_EQ(::rename(built->c_str(), claimed.c_str()), 0);
    }
    testing::TestRepository repo;
    repo.root = root;
    std::string list = testing::scanPackages(root).value();
    for (const auto& [from, to] :
         std::map<std::string, std::string>{{"Package: " + control.name, "Package: tovrel-provider"},
                                            {"Architecture: " + control.architecture, "Architecture: amd64"},
                                            {"Version: " + control.version, "Version: 0.12.0"}}) {
      if (size_t at = list.find(from + "\n"); at != std::string::npos) list.replace(at, from.size(), to);
    }
    repo.packages = list;
    repo.inRelease = key_->clearsign(testing::releaseText({}, list)).value();
    return repo;
  }

  // The installer run in a disposable root with argv after its name, as pkexec would with
  // PKEXEC_UID (none: unset), after `prepare` ran there.
  Outcome install(const std::vector<std::string>& args,
                  std::optional<std::string> uid = std::to_string(kCaller), bool unprivileged = false,
                  const std::string& prepare = "") {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TOVREL_LEFTOVER=1"};
    if (uid) env.push_back("PKEXEC_UID=" + *uid);
    std::vector<std::string> argv;
    if (unprivileged) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(installer());
    argv.insert(argv.end(), args.begin(), args.end());
    return inRoot(prepare, argv, env);
  }

  static testing::SigningKey* key_;
  std::string dir_;
  testing::TestRepository repo_;
};

testing::SigningKey* InstallerBinaryTest::key_ = nullptr;

TEST_F(InstallerBinaryTest, EveryRefusalIsOneLineAndLeavesTheStagedFolderAlone) {
  const std::string unsafeFile = "The staged update is missing or has an unsafe file.";
  const std::string unsafeKind = "The staged update has an unsafe owner, size or file type.";
  const std::string mismatch = "The signed package does not match this app and computer.";
  const std::string polkit = "The installer did not receive the caller's identity from polkit.";

  struct Case {
    std::string name;
    std::string error;
    std::function<std::string()> folder;  // the staged folder, after its change
    std::optional<std::string> uid = std::to_string(kCaller);
    bool unprivileged = false;
    std::string prepare = {};  // run in the root first
  };
  auto staged = [this](const std::string& name, std::function<void(const std::string&)> change = {}) {
    return [this, name, change] {
      const std::string f = stage(name, repo_);
      if (change) change(f);
      return f;
    };
  };
  auto replaceFile = [](const std::string& file, std::function<void(const std::string&)> make) {
    return [file, make](const std::string& f) {
      ::unlink((f + "/" + file).c_str());
      make(f + "/" + file);
    };
  };
  auto stagedForged = [this](const std::string& name, TestPackage control) {
    return [this, name, control] { return stage(name, forged(name + "-repo", control)); };
  };
  const std::vector<Case> cases = {
      {"not root", "Use Tovrel's Update button to request permission to install.", staged("s1"),
       std::to_string(kCaller), true},
      {"no caller", polkit, staged("s2"), std::nullopt},
      {"caller -1", polkit, staged("s3"), "-1"},
      {"caller over 32 bits", polkit, staged("s4"), "4294967296"},
      {"caller with a space", polkit, staged("s5"), " 4242"},
      {"caller empty", polkit, staged("s6"), ""},
      {"release a symlink to a valid file", unsafeFile,
       staged("s7",
              [this](const std::string& f) {
                ASSERT_TRUE(base::writeFileInPlace(dir_ + "/real-InRelease", repo_.inRelease));
                ::unlink((f + "/InRelease").c_str());
                ASSERT_EQ(::symlink((dir_ + "/real-InRelease").c_str(), (f + "/InRelease").c_str()), 0);
              })},
      {"package list a fifo", unsafeKind,
       staged("s8", replaceFile("Packages",
                                [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }))},
      {"package owned by root", unsafeKind,
       staged("s9", [](const std::string& f) { ASSERT_EQ(::chown((f + "/package.deb").c_str(), 0, 0), 0); })},
      {"package too large", unsafeKind,
       staged(
           "s10",
           [](const std::string& f) { ASSERT_EQ(::truncate((f + "/package.deb").c_str(), 134217729), 0); })},
      {"empty package list", unsafeKind,
       staged("s11", [](const std::string& f) { ASSERT_EQ(::truncate((f + "/Packages").c_str(), 0), 0); })},
      {"package missing", unsafeFile,
       staged("s12", [](const std::string& f) { ::unlink((f + "/package.deb").c_str()); })},
      {"release tampered", "The update's signature could not be verified. Nothing was installed.",
       staged("s13",
              [this](const std::string& f) {
                std::string text = repo_.inRelease;
                text.replace(text.find("Suite: stable"), 13, "Suite: stabl3");
                ASSERT_TRUE(base::writeFileInPlace(f + "/InRelease", text));
              })},
      {"package tampered", "The update was damaged. Nothing was installed.",
       staged("s14",
              [](const std::string& f) {
                std::string deb = base::readFileBounded(f + "/package.deb", 1 << 20).value();
                deb[deb.size() - 10] ^= 1;
                ASSERT_TRUE(base::writeFileInPlace(f + "/package.deb", deb));
              })},
      {"package of another name", mismatch, stagedForged("s15", {.version = "0.12.0", .name = "other-app"})},
      {"package of another architecture", mismatch,
       stagedForged("s16", {.version = "0.12.0", .architecture = "i386"})},
      {"package of another version", mismatch, stagedForged("s17", {.version = "0.12.1"})},
      // With tovrel-provider removed from the root, dpkg-query finds no version.
      {"nothing installed to upgrade",
       "This update is not newer than the installed app. Check for updates again.", staged("s18"),
       std::to_string(kCaller), false, kPurgeApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.folder();
    const auto before = contents(folder);
    const Outcome r = install({folder}, c.uid, c.unprivileged, c.prepare);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(contents(folder), before);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/vartmp"));
  }

  // Argument faults come before every other check.
  const std::string folder = stage("args", repo_);
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {folder, folder}}) {
    const Outcome r = install(args, std::nullopt, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Use Tovrel's Update button.\n");
  }
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {"args", "Invalid update directory."},
           {"", "Invalid update directory."},
           {dir_ + "/none", "open " + dir_ + "/none: no such file or directory"}}) {
    const Outcome r = install({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error + "\n");
  }
}

TEST_F(InstallerBinaryTest, InstallsOverAnOlderVersionInADisposableRoot) {
  auto old = testing::writeTestRepository(dir_ + "/old", *key_, {{.version = "0.11.14"}});
  ASSERT_TRUE(old);
  const std::string same = dir_ + "/root-files/same", newer = dir_ + "/root-files/newer";
  ASSERT_TRUE(testing::stageTestUpdate(*old, "0.11.14", same));
  ASSERT_TRUE(testing::stageTestUpdate(repo_, "0.12.0", newer));
  // In the root: the app removed if the machine has it, the older package installed, then the
  // update of the same version and the newer one.
  const std::string script =
      installer() + " " + same + " 2>/tmp/same.err; echo \"same=$? $(cat /tmp/same.err)\"\n" + installer() +
      " " + newer + " >/dev/null 2>&1; echo \"newer=$?\"\n" +
      "echo \"installed=$(dpkg-query --show --showformat='${Version}' tovrel-provider)\"\n"
      "echo \"left=$(ls /var/tmp | grep -c tovrel-update-)\"\n"
      "ls " +
      newer + " | tr '\\n' ' '\n";
  const Outcome r = inRoot(kPurgeApp + "dpkg -i " + old->packagePath("0.11.14") + " >/dev/null || exit 10\n",
                           {"/bin/sh", "-c", script}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "same=1 This update is not newer than the installed app. Check for updates again.\n"
            "newer=0\ninstalled=0.12.0\nleft=0\nInRelease Packages package.deb ")
      << r.err;
}

}  // namespace
}  // namespace tovrel::installer
