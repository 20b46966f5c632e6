// API keys of a person's own endpoint, kept under references of the form
// "backend_credential_<32 hex digits>" in the desktop secret service through secret-tool, or,
// when that is missing or fails, in 0600 files under a 0700 folder. The stored value never
// reaches a command line, an error text or a log. Keeps no state in memory: safe to use from
// several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tovrel::provider {

// What the controller holds; tests may substitute their own.
class BackendCredentialStore {
 public:
  virtual ~BackendCredentialStore() = default;
  // Stores value under a new reference and returns the reference.
  virtual base::Result<std::string> Put(const base::Context& ctx, std::string_view value) = 0;
  // The value, trimmed of surrounding white space.
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& ref) = 0;
  // Removes the value from the file and from the secret service.
  virtual base::Status Delete(const base::Context& ctx, const std::string& ref) = 0;
};

class LinuxBackendCredentialStore final : public BackendCredentialStore {
 public:
  struct Options {
    std::string directory;                            // fallback files: <directory>/<reference>.secret
    std::optional<std::string> searchPath;            // where secret-tool is looked up; nullopt: PATH
    std::chrono::milliseconds secretToolLimit{5000};  // per secret-tool run, within the caller's context
  };

  explicit LinuxBackendCredentialStore(Options options) : options_(std::move(options)) {}

  base::Result<std::string> Put(const base::Context& ctx, std::string_view value) override;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& ref) override;
  base::Status Delete(const base::Context& ctx, const std::string& ref) override;

 private:
  base::Result<std::string> fallbackPath(const std::string& ref) const;
  base::Status saveFallback(const std::string& path, std::string_view value) const;

  Options options_;
};

// Removes the fallback files in directory whose reference is not in `named`: regular files named
// "backend_credential_<32 lower-case hex digits>.secret" only, never through a link. A crash while
// a key was being stored can leave such a file that no settings refer to.
void removeUnnamedCredentialFiles(const std::string& directory, const std::set<std::string>& named);

// A key that may not exist: "" for a blank reference, the trimmed value otherwise, or
// "load backend credential: <cause>". A null store fails with "OS credential store is unavailable".
base::Result<std::string> credentialValue(BackendCredentialStore* store, const base::Context& ctx,
                                          std::string_view ref);

}  // namespace tovrel::provider
