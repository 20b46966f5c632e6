// tovrel-agent-fixture: the agent built for tests that run it whole. It is the agent in every
// role (its workers are started from this same executable), except that its engine build
// manifest is read from the file named by TOVREL_FIXTURE_ENGINE_MANIFEST, so that engine builds
// come from a test's own server; unset or blank keeps the manifest carried in the agent. Likewise
// TOVREL_FIXTURE_UPDATE_KEYRING replaces the archive keyring of the update check and
// TOVREL_FIXTURE_UPDATE_REQUEST_LIMIT_MS the time limit of each update repository request.
#include "agent/cmd/tovrel-agent/entry.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace {

constexpr size_t kMaxManifestBytes = 1 << 20;

tovrel::base::Status useFixtureSettings(tovrel::provider::AgentControllerConfig& config) {
  config.Updates.Keyring = tovrel::cmd::envOr("TOVREL_FIXTURE_UPDATE_KEYRING", "");
  const std::string limit = tovrel::cmd::envOr("TOVREL_FIXTURE_UPDATE_REQUEST_LIMIT_MS", "");
  if (!limit.empty()) {
    const auto ms = tovrel::base::parseInt64(limit);
    if (!ms || *ms <= 0) return tovrel::base::fail("invalid TOVREL_FIXTURE_UPDATE_REQUEST_LIMIT_MS");
    config.Updates.RequestLimit = std::chrono::milliseconds(*ms);
  }
  const std::string path = tovrel::cmd::envOr("TOVREL_FIXTURE_ENGINE_MANIFEST", "");
  if (path.empty()) return {};
  auto document = tovrel::base::readFileBounded(path, kMaxManifestBytes);
  if (!document) return tovrel::base::failWrap("read fixture engine manifest", document.error());
  config.Runtime.ManifestDocument = std::move(*document);
  return {};
}

}  // namespace

int main(int argc, char** argv) { return tovrel::cmd::agentMain(argc, argv, useFixtureSettings); }
