/*
 * Drives gpg, dpkg-deb and dpkg-scanpackages to make a small signed apt repository on disk.
 * Packages are put under pool first; signTestRepository() then lists them, puts the list's size
 * and digest into a release text, signs that and writes both under dists. Signature, digest and
 * files must come from the same bytes, so a change to the pool takes effect only after signing
 * again. Each tool goes through run(), which turns a bad exit into an error with the tool's
 * diagnostics.
 */
#include "agent/internal/testing/signed_repository.h"

#include <stdlib.h>

#include <ctime>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"

namespace tovrel::testing {

using base::fail;

namespace {

// Applies to each tool run separately, not to a whole repository.
constexpr auto kToolLimit = std::chrono::seconds(60);

// Runs a tool to its end; its standard output, or its failure with its diagnostics.
base::Result<std::string> run(std::vector<std::string> argv, std::vector<std::string> env = {},
                              std::string_view input = {}, const std::string& dir = {}) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kToolLimit);
  base::ProcessSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  // An empty env stands for the current environment, so a tool cannot be given a truly empty one
  // through this parameter.
  spec.env = env.empty() ? base::currentEnvironment() : std::move(env);
  spec.dir = dir;
  auto out = TOVREL_TRY(base::runCommand(ctx, std::move(spec), 64u << 20, input));
  if (!out.status.success()) return fail(argv[0] + ": " + out.status.describe() + ": " + out.stderrText);
  return std::move(out.stdoutText);
}

// Pointing GNUPGHOME at the private folder keeps the keyring of the user who runs the tests out of
// play.
std::vector<std::string> gpgEnvironment(const std::string& home) {
  return base::envWith(base::currentEnvironment(), "GNUPGHOME", home);
}

}  // namespace

base::Result<SigningKey> SigningKey::create(std::string_view name) {
  char tmpl[] = "/tmp/tvg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail(base::Error::fromErrno("mkdtemp", tmpl, errno));
  SigningKey key;
  // Stored before the first gpg call, so that a failure below still removes the folder through the
  // destructor.
  key.home_ = tmpl;
  const auto env = gpgEnvironment(key.home_);
  // Batch mode with loopback pinentry keeps gpg from opening a prompt, which would hang a test.
  // "never" means the key does not expire.
  TOVREL_TRYV(run({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                   std::string(name) + " <archive@tovrel.invalid>", "ed25519", "sign", "never"},
                  env));
  key.keyring_ = key.home_ + "/keyring.gpg";
  key.armoured_ = key.home_ + "/keyring.asc";
  // Without a key name, --export writes every public key in the home; that is just the one made
  // above.
  TOVREL_TRYV(
      base::writeFileInPlace(key.keyring_, TOVREL_TRY(run({"gpg", "--batch", "--export"}, env)), 0644));
  TOVREL_TRYV(base::writeFileInPlace(key.armoured_,
                                     TOVREL_TRY(run({"gpg", "--batch", "--armor", "--export"}, env)), 0644));
  return key;
}

// home_ is emptied explicitly because a moved-from string has no guaranteed value, and the
// destructor takes a non-empty home_ as a folder to delete.
SigningKey::SigningKey(SigningKey&& o) noexcept
    : home_(std::exchange(o.home_, {})), keyring_(std::move(o.keyring_)), armoured_(std::move(o.armoured_)) {}

// Swapping hands this object's old folder to o, whose destructor then removes it. Self-assignment
// changes nothing.
SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  std::swap(home_, o.home_);
  std::swap(keyring_, o.keyring_);
  std::swap(armoured_, o.armoured_);
  return *this;
}

// The agent is stopped before its home folder is removed. Results are ignored, since a destructor
// has no way to report them.
SigningKey::~SigningKey() {
  if (home_.empty()) return;
  (void)run({"gpgconf", "--kill", "gpg-agent"}, gpgEnvironment(home_));
  (void)base::removeAll(home_);
}

// Both dashes stand for the standard streams: the text goes in on standard input and the signed
// form comes back on standard output, with no file in between.
base::Result<std::string> SigningKey::clearsign(std::string_view text) const {
  return run({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", "", "--clearsign",
              "--output", "-", "-"},
             gpgEnvironment(home_), text);
}

// Must give the same path as buildTestPackage(). Only the version varies; for "1.2.0" the file is
// tovrel-provider_1.2.0_amd64.deb.
std::string TestRepository::packagePath(std::string_view version) const {
  return root + "/pool/main/t/tovrel-provider/tovrel-provider_" + std::string(version) + "_amd64.deb";
}

base::Result<std::string> buildTestPackage(const std::string& root, const TestPackage& package) {
  // The work folder lies beside pool rather than in it, so scanPackages() does not look there. Six
  // random bytes give a 12-digit hex suffix that keeps builds apart.
  const std::string work = root + "/.build-" + base::hexEncode(TOVREL_TRY(base::randomBytes(6)));
  TOVREL_TRYV(base::makeDirs(work + "/DEBIAN", 0755));
  TOVREL_TRYV(base::makeDirs(work + "/usr/share/tovrel-provider-test", 0755));
  TOVREL_TRYV(base::writeFileInPlace(work + "/DEBIAN/control",
                                     "Package: " + package.name + "\nVersion: " + package.version +
                                         "\nArchitecture: " + package.architecture +
                                         "\nMaintainer: Tovrel Tests <tests@tovrel.invalid>\n"
                                         "Description: test package of the update repository\n",
                                     0644));
  TOVREL_TRYV(base::writeFileInPlace(work + "/usr/share/tovrel-provider-test/payload",
                                     TOVREL_TRY(base::randomBytes(package.padding)), 0644));
  const std::string dir = root + "/pool/main/t/tovrel-provider";
  TOVREL_TRYV(base::makeDirs(dir, 0755));
  // The file name takes only the version from package; its name and architecture fields go into
  // the control file alone.
  const std::string out = dir + "/tovrel-provider_" + package.version + "_amd64.deb";
  // With -Znone the contents are not compressed, so padding directly drives the package's size.
  // The result is checked only after the work folder is removed, so a failed build leaves none
  // behind.
  auto built = run({"dpkg-deb", "--root-owner-group", "-Znone", "--build", work, out});
  (void)base::removeAll(work);
  if (!built) return fail(built.error());
  return out;
}

base::Result<std::string> scanPackages(const std::string& root) {
  // Runs inside root so that the listed file names are relative and begin with "pool/".
  // --multiversion keeps older versions in the list, and /dev/null serves as an empty override
  // file.
  return run({"dpkg-scanpackages", "--multiversion", "pool", "/dev/null"}, {}, {}, root);
}

// Works in whole seconds of UTC, so both zone spellings name the same instant. strftime takes day
// and month names from the process locale; the English ones need the "C" locale.
std::string releaseDate(SystemTime t, bool numericZone) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, numericZone ? "%a, %d %b %Y %H:%M:%S +0000" : "%a, %d %b %Y %H:%M:%S UTC",
                &tm);
  return buf;
}

std::string releaseText(const ReleaseFields& f, std::string_view packages) {
  // Read once, so the default dates lie exactly 24 * 7 = 168 hours apart.
  const auto now = std::chrono::system_clock::now();
  std::string text = "Origin: " + f.origin + "\nLabel: Tovrel\nSuite: " + f.suite + "\nCodename: stable\n";
  text += "Date: " + (f.date.empty() ? releaseDate(now) : f.date) + "\n";
  text += "Valid-Until: " +
          (f.validUntil.empty() ? releaseDate(now + std::chrono::hours(24 * 7)) : f.validUntil) + "\n";
  text += "Architectures: " + f.architectures + "\nComponents: main\nSHA256:\n";
  // The leading space marks a line belonging to the SHA256 field. A 512-byte list gives its
  // digest, then 512, then the path relative to dists/stable.
  text += " " + base::sha256Hex(packages) + " " + std::to_string(packages.size()) +
          " main/binary-amd64/Packages\n";
  return text;
}

base::Result<TestRepository> writeTestRepository(const std::string& root, const SigningKey& key,
                                                 const std::vector<TestPackage>& packages,
                                                 const ReleaseFields& fields) {
  // Stops at the first package that fails. Packages already in the pool stay there and are listed
  // and signed as well.
  for (const auto& p : packages) TOVREL_TRYV(buildTestPackage(root, p));
  return signTestRepository(root, key, fields);
}

base::Result<std::string> addPackageFile(const std::string& root, const std::string& deb) {
  const std::string name =
      TOVREL_TRY(run({"dpkg-deb", "--show", "--showformat=${Package}_${Version}_${Architecture}", deb}));
  const std::string version = TOVREL_TRY(run({"dpkg-deb", "--show", "--showformat=${Version}", deb}));
  const std::string dir = root + "/pool/main/t/tovrel-provider";
  TOVREL_TRYV(base::makeDirs(dir, 0755));
  TOVREL_TRYV(base::writeFileInPlace(dir + "/" + name + ".deb",
                                     TOVREL_TRY(base::readFileBounded(deb, 256u << 20)), 0644));
  return version;
}

base::Result<TestRepository> signTestRepository(const std::string& root, const SigningKey& key,
                                                const ReleaseFields& fields) {
  TestRepository repo;
  repo.root = root;
  // The list is kept as text and used for both the digest and the file below; scanning twice could
  // give bytes that no longer match the signature.
  repo.packages = TOVREL_TRY(scanPackages(root));
  repo.inRelease = TOVREL_TRY(key.clearsign(releaseText(fields, repo.packages)));
  TOVREL_TRYV(base::makeDirs(root + "/dists/stable/main/binary-amd64", 0755));
  TOVREL_TRYV(base::writeFileInPlace(root + "/dists/stable/main/binary-amd64/Packages", repo.packages, 0644));
  TOVREL_TRYV(base::writeFileInPlace(root + "/dists/stable/InRelease", repo.inRelease, 0644));
  return repo;
}

base::Status stageTestUpdate(const TestRepository& repository, std::string_view version,
                             const std::string& folder) {
  TOVREL_TRYV(base::makeDirs(folder, 0700));
  TOVREL_TRYV(base::writeFileInPlace(folder + "/InRelease", repository.inRelease));
  TOVREL_TRYV(base::writeFileInPlace(folder + "/Packages", repository.packages));
  // packagePath() gives the location, so the version must be in the pool under the tovrel-provider
  // name for amd64; otherwise the read fails after the two index files are written.
  const auto deb = TOVREL_TRY(base::readFileBounded(repository.packagePath(version), 256u << 20));
  return base::writeFileInPlace(folder + "/package.deb", deb);
}

}  // namespace tovrel::testing
