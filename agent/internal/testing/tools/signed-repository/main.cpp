// Test tool: a signed update repository that offers an existing package file, made as the update
// tests make theirs (a throw-away signing key, dpkg-scanpackages, a clearsigned release), and the
// package staged from it the way the agent stages a prepared update.
//   signed-repository DEB REPO KEYRING PREPARED
// REPO receives the repository tree, KEYRING the key's public keyring (binary, as the archive
// keyring is), and PREPARED (made mode 0700 when missing) InRelease, Packages and package.deb,
// each mode 0600. The signing key itself is gone when the tool ends.
#include <cstdio>
#include <string>

#include "agent/internal/base/files.h"
#include "agent/internal/testing/signed_repository.h"

namespace {

int failWith(const std::string& text) {
  std::fprintf(stderr, "signed-repository: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return failWith("usage: signed-repository DEB REPO KEYRING PREPARED");
  const std::string deb = argv[1], root = argv[2], keyringOut = argv[3], prepared = argv[4];
  using namespace tovrel;
  auto key = testing::SigningKey::create();
  if (!key) return failWith(key.error().text());
  auto version = testing::addPackageFile(root, deb);
  if (!version) return failWith(version.error().text());
  auto repo = testing::signTestRepository(root, *key);
  if (!repo) return failWith(repo.error().text());
  auto keyring = base::readFileBounded(key->keyring(), 1 << 20);
  if (!keyring) return failWith(keyring.error().text());
  if (auto written = base::writeFileInPlace(keyringOut, *keyring, 0644); !written)
    return failWith(written.error().text());
  if (auto staged = testing::stageTestUpdate(*repo, *version, prepared); !staged)
    return failWith(staged.error().text());
  return 0;
}
