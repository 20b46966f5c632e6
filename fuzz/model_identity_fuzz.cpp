// The model-identity cache file as the agent reads it back. In the input, "@PATH@", "@SIZE@" and
// "@MTIME@" stand for the model file's absolute path, size and modification time, so that
// entries can match it. Whatever the file holds, a lookup gives a digest, records it, and a
// recorded digest is what the next lookup gives.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "agent/internal/base/crypto.h"
#include "agent/internal/provider/models/identity.h"
#include "fuzz/fuzz_support.h"

namespace {

void replaceAll(std::string& text, std::string_view word, const std::string& with) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + with.size())) {
    text.replace(at, word.size(), with);
  }
}

bool hexDigest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  fuzzing::ScratchDir dir;
  const std::string state = dir.path().string();
  const std::string model = (dir.path() / "model.gguf").string();
  const std::string content = "GGUF fuzz model";
  std::ofstream(model, std::ios::binary) << content;
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0) std::abort();

  std::string cache(fuzzing::asText(data, size));
  replaceAll(cache, "@PATH@", model);
  replaceAll(cache, "@SIZE@", std::to_string(st.st_size));
  replaceAll(cache, "@MTIME@",
             std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec));
  std::ofstream(dir.path() / provider::kModelIdentityCacheFile, std::ios::binary) << cache;

  const auto ctx = base::Context::background();
  auto first = provider::CachedArtifactSHA256(ctx, model, state);
  if (!first || !hexDigest(*first)) std::abort();
  auto second = provider::CachedArtifactSHA256(ctx, model, state);
  if (!second || *second != *first) std::abort();
  const std::string real = base::sha256Hex(content);
  if (!provider::RememberArtifactSHA256(model, real, state)) std::abort();
  auto identity = provider::CachedCanonicalModelIdentity(model, "b5123", state);
  if (!identity || identity->ArtifactSHA256 != real) std::abort();
  return 0;
}
