/*
 * Keeps each backend key in one of two places, the desktop secret service or a private file, under
 * a freshly drawn reference that is both the file name and the secret service account. Put tries
 * secret-tool first and writes the file only when that does not succeed, while Get looks at the
 * file first and asks secret-tool only when no file could be opened. Delete removes the value from
 * both, since the reference does not tell which one holds it. Every path is built by fallbackPath,
 * which refuses a malformed reference before any file or process is touched.
 */
#include "agent/internal/provider/control/credential_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/provider/host/program.h"

namespace tovrel::provider {
namespace {

constexpr std::string_view kRefPrefix = "backend_credential_";
constexpr const char* kUnavailable = "OS credential store is unavailable";
constexpr const char* kLabel = "Tovrel backend credential";
constexpr const char* kService = "tovrel-agent";
// 65536 bytes, the bound for both secret-tool's output and a fallback file.
constexpr size_t kValueReadLimit = size_t{64} * 1024;

// Runs secret-tool with args (the value, when given, on its standard input only). Succeeds only
// on exit status 0; the standard output is kept when asked for.
base::Result<base::RunOutput> runSecretTool(const base::Context& ctx, const std::string& program,
                                            std::vector<std::string> args, std::string_view input,
                                            bool wantOutput, std::chrono::milliseconds limit) {
  base::ProcessSpec spec;
  spec.path = program;
  spec.argv.push_back(program);
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.env = helperEnvironment();
  // An empty input means the command reads nothing, as with lookup and clear, so it gets the null
  // device instead of a pipe.
  spec.stdinMode = input.empty() ? base::Stdio::kNull : base::Stdio::kPipe;
  spec.stdoutMode = wantOutput ? base::Stdio::kPipe : base::Stdio::kNull;
  // The limit nests inside the caller's context, so whichever ends first stops the run.
  auto [limited, cancel] = base::Context::withTimeout(ctx, limit);
  auto out = base::runCommand(limited, std::move(spec), kValueReadLimit, input);
  cancel();
  if (!out) return out;
  // Cut-off output counts as failure even with exit status 0, because a shortened key would look
  // like a valid one.
  if (!out->status.success() || out->truncated) {
    base::secureZero(out->stdoutText);
    return base::fail(out->truncated ? "secret-tool: output too large"
                                     : "secret-tool: " + out->status.describe());
  }
  return out;
}

// The whole file read straight into one buffer, which is wiped on failure.
std::optional<std::string> readSecretFile(const base::UniqueFd& fd) {
  // One byte more than the limit tells a full file from one that is too large: 65536 bytes are
  // accepted, while a file of 65537 or more fills the buffer and is refused.
  std::string content(kValueReadLimit + 1, '\0');
  size_t used = 0;
  while (used < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) break;
      base::secureZero(content);
      return std::nullopt;
    }
    used += static_cast<size_t>(n);
  }
  if (used > kValueReadLimit) {
    base::secureZero(content);
    return std::nullopt;
  }
  content.resize(used);
  return content;
}

}  // namespace

base::Result<std::string> LinuxBackendCredentialStore::fallbackPath(const std::string& ref) const {
  // The reference becomes part of a path, so it is checked before joining;
  // "backend_credential_a/../../b" must not lead out of the directory.
  if (!validCredentialRef(ref)) return base::fail("backend credential reference is invalid");
  return base::joinPath(options_.directory, ref + ".secret");
}

base::Status LinuxBackendCredentialStore::saveFallback(const std::string& path,
                                                       std::string_view value) const {
  const std::string& dir = options_.directory;
  if (auto made = base::makeDirs(dir, 0700); !made)
    return base::failWrap("create credential directory", made.error());
  // The folder may already exist with wider permissions, such as 0755, so its mode is set
  // explicitly after makeDirs.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::failWrap("protect credential directory", base::Error::fromErrno("chmod", dir, errno));
  }
  // A fresh name: created here, never through a link, readable by the owner alone.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::failWrap("save backend credential", base::Error::fromErrno("open", path, errno));
  // The process umask can take bits away from the mode given to open; this sets exactly 0600
  // before the value is written.
  if (::fchmod(fd.get(), 0600) != 0) {
    return base::failWrap("save backend credential", base::Error::fromErrno("chmod", path, errno));
  }
  if (auto written = base::writeAll(fd.get(), value); !written) {
    return base::failWrap("save backend credential", written.error());
  }
  // release() gives up ownership first, so the descriptor is not closed twice, and a write error
  // that shows up only at close is still reported.
  if (::close(fd.release()) != 0) {
    return base::failWrap("save backend credential", base::Error::fromErrno("close", path, errno));
  }
  return {};
}

base::Result<std::string> LinuxBackendCredentialStore::Put(const base::Context& ctx, std::string_view value) {
  if (value.empty()) return base::fail("backend credential is empty");
  std::string ref = std::string(kRefPrefix) + TOVREL_TRY(randomSecret(16));
  std::string path = TOVREL_TRY(fallbackPath(ref));

  if (auto program = findProgram("secret-tool", options_.searchPath)) {
    auto stored =
        runSecretTool(ctx, *program, {"store", "--label", kLabel, "service", kService, "account", ref}, value,
                      false, options_.secretToolLimit);
    if (stored) return ref;
    // A secret-tool run that hits its own limit leaves ctx alive and goes on to the file; once the
    // caller's context has ended, nothing is stored.
    if (auto ended = ctx.err()) return base::fail(*ended);
  }
  TOVREL_TRYV(saveFallback(path, value));
  return ref;
}

base::Result<std::string> LinuxBackendCredentialStore::Get(const base::Context& ctx, const std::string& ref) {
  std::string path = TOVREL_TRY(fallbackPath(ref));

  // Opened where it lies, never through a link, and without waiting on a FIFO put in its place.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // ELOOP means a link lies at the path. It is refused like any other unfit file, without asking
  // secret-tool; other open errors, such as a missing file, go on to the lookup.
  if (fd || errno == ELOOP) {
    // Only a regular file that grants nothing to group and others is read.
    struct stat st {};
    // For example, mode 0640 & 077 leaves 040, so the file is refused, while 0600 leaves 0. The
    // check uses the open descriptor, so it describes the very file that is read.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
      return base::fail(kUnavailable);
    }
    auto content = readSecretFile(fd);
    if (!content) return base::fail(kUnavailable);
    std::string value = base::trimSpace(*content);
    base::secureZero(*content);
    return value;
  }

  if (auto program = findProgram("secret-tool", options_.searchPath)) {
    auto found = runSecretTool(ctx, *program, {"lookup", "service", kService, "account", ref}, {}, true,
                               options_.secretToolLimit);
    if (found) {
      std::string value = base::trimSpace(found->stdoutText);
      base::secureZero(found->stdoutText);
      // A lookup that succeeds with blank output is treated as not found.
      if (!value.empty()) return value;
    }
  }
  return base::fail(kUnavailable);
}

base::Status LinuxBackendCredentialStore::Delete(const base::Context& ctx, const std::string& ref) {
  std::string path = TOVREL_TRY(fallbackPath(ref));
  // A missing file is normal, since the key may be held by the secret service alone. Another
  // unlink error returns before the clear.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::failWrap("delete backend credential", base::Error::fromErrno("remove", path, errno));
  }
  if (auto program = findProgram("secret-tool", options_.searchPath)) {
    (void)runSecretTool(ctx, *program, {"clear", "service", kService, "account", ref}, {}, false,
                        options_.secretToolLimit);
  }
  return {};
}

void removeUnnamedCredentialFiles(const std::string& directory, const std::set<std::string>& named) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return;
  constexpr std::string_view kSuffix = ".secret";
  constexpr size_t kHexDigits = 32;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    // The cheap length test comes first: 19 prefix characters, 32 digits and 7 for the suffix make
    // 58.
    if (name.size() != kRefPrefix.size() + kHexDigits + kSuffix.size() || !name.starts_with(kRefPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view ref = name.substr(0, name.size() - kSuffix.size());
    if (ref.substr(kRefPrefix.size()).find_first_not_of("0123456789abcdef") != std::string_view::npos ||
        named.contains(std::string(ref))) {
      continue;
    }
    struct stat st = {};
    // The entry itself is examined, not what it links to, so links and folders are skipped.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

base::Result<std::string> credentialValue(BackendCredentialStore* store, const base::Context& ctx,
                                          std::string_view ref) {
  // Blank is settled before the null check, so a service without a key needs no store.
  if (base::trimSpace(ref).empty()) return std::string();
  if (store == nullptr) return base::fail(kUnavailable);
  auto value = store->Get(ctx, std::string(ref));
  if (!value) return base::failWrap("load backend credential", value.error());
  std::string trimmed = base::trimSpace(*value);
  base::secureZero(*value);
  return trimmed;
}

}  // namespace tovrel::provider
