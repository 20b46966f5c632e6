// The node credential: the file as the agent loads it (strict) and the service's record (lenient).
// A credential that loads writes back to a file that loads to the same credential.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "agent/internal/base/json.h"
#include "agent/internal/provider/gateway/node_credential.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  const std::string_view text = fuzzing::asText(data, size);
  if (auto value = base::json::parse(text)) {
    provider::NodeCredential reply;
    (void)provider::decodeNodeCredential(*value, base::json::Unknown::kIgnore, reply);
  }

  fuzzing::ScratchDir dir;
  const std::string path = (dir.path() / "credential.json").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ::chmod(path.c_str(), 0600);
  auto loaded = provider::LoadNodeCredential(path);
  if (!loaded) return 0;
  const std::string again = (dir.path() / "again.json").string();
  if (!provider::SaveNodeCredential(again, *loaded)) std::abort();
  auto reloaded = provider::LoadNodeCredential(again);
  if (!reloaded || !(*reloaded == *loaded)) std::abort();
  return 0;
}
