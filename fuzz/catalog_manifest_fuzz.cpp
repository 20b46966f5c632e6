// The two documents built into the agent that name downloads: the model catalog and the engine
// build manifest.
#include <cstdint>
#include <string_view>

#include "agent/internal/provider/engine/manifest.h"
#include "agent/internal/provider/models/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto catalog = tovrel::provider::DecodeModelCatalog(text))
    (void)tovrel::provider::ValidateModelCatalog(*catalog);
  if (auto manifest = tovrel::provider::decodeBackendManifest(text))
    (void)tovrel::provider::validateBackendManifest(manifest->Version, manifest->Builds, manifest->Profiles);
  return 0;
}
