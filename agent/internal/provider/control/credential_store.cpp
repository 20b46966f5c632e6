#include "agent/internal/provider/control/credential_store.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/engine/loopback.h"
#include "agent/internal/provider/host/program.h"

namespace tovrel::provider {
namespace {

constexpr std::string_view kRefPrefix = "backend_credential_";
constexpr const char* kUnavailable = "OS credential store is unavailable";
constexpr const char* kLabel = "Tovrel backend credential";
constexpr const char* kService = "tovrel-agent";
constexpr size_t kValueReadLimit = 64 * 1024;

// Prefix, then identifier characters; at most 160 bytes once trimmed.
bool validReference(std::string_view ref) {
  if (ref.size() < kRefPrefix.size() || !ref.starts_with(kRefPrefix)) return false;
  std::string trimmed = base::trimSpace(ref);
  if (trimmed.empty() || trimmed.size() > 160) return false;
  for (char c : trimmed) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Runs secret-tool with args (the value, when given, on its standard input only). Succeeds only
// on exit status 0; the standard output is kept when asked for.
base::Result<base::RunOutput> runSecretTool(const base::Context& ctx, const std::string& program,
                                            std::vector<std::string> args, std::string_view input,
                                            bool wantOutput, std::chrono::milliseconds limit) {
  base::ProcessSpec spec;
  spec.path = program;
  spec.argv.push_back(program);
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.env = base::currentEnvironment();
  spec.stdinMode = input.empty() ? base::Stdio::kNull : base::Stdio::kPipe;
  spec.stdoutMode = wantOutput ? base::Stdio::kPipe : base::Stdio::kNull;
  auto [limited, cancel] = base::Context::withTimeout(ctx, limit);
  auto out = base::runCommand(limited, std::move(spec), kValueReadLimit, input);
  cancel();
  if (!out) return out;
  if (!out->status.success() || out->truncated) {
    base::secureZero(out->stdoutText);
    return base::fail(out->truncated ? "secret-tool: output too large" : "secret-tool: " + out->status.describe());
  }
  return out;
}

}  // namespace

base::Result<std::string> linuxBackendCredentialStore::fallbackPath(const std::string& ref) const {
  if (!validReference(ref)) return base::fail("backend credential reference is invalid");
  return base::joinPath(options_.directory, ref + ".secret");
}

base::Status linuxBackendCredentialStore::saveFallback(const std::string& path, std::string_view value) const {
  const std::string& dir = options_.directory;
  if (auto made = base::makeDirs(dir, 0700); !made) return base::failWrap("create credential directory", made.error());
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::failWrap("protect credential directory", base::Error::fromErrno("chmod", dir, errno));
  }
  if (auto saved = base::writeFileInPlace(path, value, 0600); !saved) {
    return base::failWrap("save backend credential", saved.error());
  }
  return {};
}

base::Result<std::string> linuxBackendCredentialStore::Put(const base::Context& ctx, std::string_view value) {
  if (value.empty()) return base::fail("backend credential is empty");
  std::string ref = std::string(kRefPrefix) + TOVREL_TRY(randomSecret(16));
  std::string path = TOVREL_TRY(fallbackPath(ref));

  if (auto program = findProgram("secret-tool", options_.searchPath)) {
    auto stored = runSecretTool(ctx, *program, {"store", "--label", kLabel, "service", kService, "account", ref},
                                value, false, options_.secretToolLimit);
    if (stored) return ref;
    if (auto ended = ctx.err()) return base::fail(*ended);
  }
  TOVREL_TRYV(saveFallback(path, value));
  return ref;
}

base::Result<std::string> linuxBackendCredentialStore::Get(const base::Context& ctx, const std::string& ref) {
  std::string path = TOVREL_TRY(fallbackPath(ref));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if ((st.st_mode & 077) != 0) return base::fail(kUnavailable);
    auto content = base::readFileBounded(path, kValueReadLimit);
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
      if (!value.empty()) return value;
    }
  }
  return base::fail(kUnavailable);
}

base::Status linuxBackendCredentialStore::Delete(const base::Context& ctx, const std::string& ref) {
  std::string path = TOVREL_TRY(fallbackPath(ref));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::failWrap("delete backend credential", base::Error::fromErrno("remove", path, errno));
  }
  if (auto program = findProgram("secret-tool", options_.searchPath)) {
    (void)runSecretTool(ctx, *program, {"clear", "service", kService, "account", ref}, {}, false,
                        options_.secretToolLimit);
  }
  return {};
}

base::Result<std::string> credentialValue(BackendCredentialStore* store, const base::Context& ctx,
                                          std::string_view ref) {
  if (base::trimSpace(ref).empty()) return std::string();
  if (store == nullptr) return base::fail(kUnavailable);
  auto value = store->Get(ctx, std::string(ref));
  if (!value) return base::failWrap("load backend credential", value.error());
  std::string trimmed = base::trimSpace(*value);
  base::secureZero(*value);
  return trimmed;
}

}  // namespace tovrel::provider
