/*
 * Checks the model id and the digest cache on real files laid out in a FixtureTree. The calls do
 * not tell whether a file was hashed, so several tests plant a digest in the cache that differs
 * from the file's own: getting it back means a cache hit, getting another means the file was read.
 * Between calls the cache is inspected and altered as JSON through readCacheFile and
 * writeCacheFile, and setModifiedTime pins the timestamp so that an entry matches or misses on
 * purpose. The remaining tests cover damaged caches, exact error texts and threads that record at
 * once.
 */
#include "agent/internal/provider/models/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using base::json::Json;
using testtree::FixtureTree;

// The fixture model and its values, computed apart from this code:
//   printf 'GGUF\x03\x00\x00\x00tovrel identity fixture\n' | sha256sum
//   python3: 'hnwk_' + base32(sha256(identity text)).lower()[:26] with runtime_version b10069
const std::string kFixtureBytes = std::string("GGUF\x03\0\0\0", 8) + "tovrel identity fixture\n";
constexpr const char* kFixtureSHA256 = "265c8a9034e48c5def140c1f2a62303186002b3f598461e5aefcd08112c99900";
constexpr const char* kFixtureModelID = "hnwk_xxekofabym5rlomyh3o6iwsb4d";
// Well-formed, 64 hex digits, but not the digest of the fixture content, so an answer equal to it
// can only have come from the cache.
constexpr const char* kOtherSHA256 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

Json readCacheFile(const FixtureTree& tree) { return Json::parse(tree.read("state/model-identities.json")); }

// Goes through OJson because dumpIndented is given that type. It replaces the whole file, so
// callers start from readCacheFile to keep the entries they do not change.
void writeCacheFile(const FixtureTree& tree, const Json& doc) {
  tree.write("state/model-identities.json", base::json::dumpIndented(base::json::OJson(doc), 2));
}

// Sets access and modification time alike, to the nanosecond. The ASSERT leaves only this helper,
// not the test that called it.
void setModifiedTime(const std::string& path, int64_t seconds, int64_t nanos) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ModelIdentityTest, CanonicalModelID) {
  // These two were computed independently (python, as above).
  EXPECT_EQ(canonicalModelID(std::string(64, 'a'), "b10069"), "hnwk_x3bw5aagrzchsaviuximsaxtdl");
  // The digest is taken verbatim, not normalised.
  EXPECT_EQ(canonicalModelID(std::string(64, 'A'), "b10069"), "hnwk_qe2cpxg732pagaqp7tvsaq3loe");
  // The same digest under another runtime version must give another id, so an engine upgrade
  // changes the names of all models.
  EXPECT_NE(canonicalModelID(std::string(64, 'a'), "b10070"),
            canonicalModelID(std::string(64, 'a'), "b10069"));
}

TEST(ModelIdentityTest, IdentityOfAKnownFile) {
  FixtureTree tree;
  const std::string model = tree.write("models/fixture.gguf", kFixtureBytes);
  auto identity = CachedCanonicalModelIdentity(model, "b10069", tree.path("state"));
  ASSERT_TRUE(identity) << identity.error().text();
  // The defaulted == compares id and digest together, which ties the id to the digest that the
  // cache path produced and not just to canonicalModelID alone.
  EXPECT_EQ(*identity, (CanonicalModelIdentity{kFixtureModelID, kFixtureSHA256}));

  // The cache file: created 0600 with its folder 0700, one entry in the fixed key order, no
  // temporary file left behind.
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("state/model-identities.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tree.path("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Counts the entries of the state folder: the cache file is one, and a leftover temporary file
  // would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.path("state")), {}), 1);
  const std::string text = tree.read("state/model-identities.json");
  EXPECT_TRUE(text.ends_with("}\n"));
  // The key order is part of this check and is not alphabetical, so the text is parsed as OJson
  // and not with readCacheFile.
  const auto doc = base::json::OJson::parse(text);
  const auto& entry = doc["entries"][model];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"identity_version", "size_bytes", "modified_unix_ns",
                                            "artifact_sha256", "cached_at"}));
  // The fixture is 32 bytes: 8 of header and 24 of text with its newline.
  EXPECT_EQ(entry["size_bytes"], static_cast<int64_t>(kFixtureBytes.size()));
  EXPECT_EQ(entry["artifact_sha256"], kFixtureSHA256);
  const std::string cachedAt = entry["cached_at"];
  // Ten characters of date, the T, eight of time and the Z make 20, so fractional seconds or a
  // numeric offset would fail here.
  EXPECT_EQ(cachedAt.size(), 20u) << cachedAt;  // 2026-03-01T12:00:00Z
  EXPECT_TRUE(cachedAt.ends_with("Z")) << cachedAt;

  // Space and tab alone count as blank. The digest is already cached by now, so the refusal
  // concerns the version and not the file.
  auto blank = CachedCanonicalModelIdentity(model, " \t", tree.path("state"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "runtime version is required for canonical model identity");
}

TEST(ModelIdentityTest, DigestComesFromTheCacheUntilTheFileChanges) {
  FixtureTree tree;
  const std::string state = tree.path("state");
  const std::string model = tree.write("models/fixture.gguf", kFixtureBytes);
  // A fixed time makes the stored value predictable: 1'700'000'000 s times 10^9 plus 123'456'789
  // ns gives the modified_unix_ns expected below.
  setModifiedTime(model, 1'700'000'000, 123'456'789);
  const auto ctx = base::Context::background();
  // value_or("") turns a failed call into an empty string, which then fails the comparison instead
  // of reading a value that is not there.
  ASSERT_EQ(CachedArtifactSHA256(ctx, model, state).value_or(""), kFixtureSHA256);
  EXPECT_EQ(readCacheFile(tree)["entries"][model]["modified_unix_ns"], int64_t{1'700'000'000'123'456'789});

  // A stored digest that differs from the file's proves the next answers come from the cache.
  Json doc = readCacheFile(tree);
  doc["entries"][model]["artifact_sha256"] = kOtherSHA256;
  writeCacheFile(tree, doc);
  EXPECT_EQ(CachedArtifactSHA256(ctx, model, state).value_or(""), kOtherSHA256);
  // A path with ".." finds the same entry, so the key is the cleaned absolute path and not the
  // text the caller passed.
  EXPECT_EQ(CachedArtifactSHA256(ctx, tree.path("models/../models/fixture.gguf"), state).value_or(""),
            kOtherSHA256);

  // Each of these makes the entry miss, and the file is hashed again.
  const struct {
    const char* name;
    // Changes either the file on disk or doc, both captured by reference; the loop therefore runs
    // it after restoring both and before doc is written back.
    std::function<void()> change;
  } misses[] = {
      {"touched", [&] { setModifiedTime(model, 1'700'000'000, 123'456'790); }},
      {"resized", [&] { tree.write("models/fixture.gguf", kFixtureBytes + "more"); }},
      {"other identity version", [&] { doc["entries"][model]["identity_version"] = 2; }},
      {"malformed digest",
       [&] { doc["entries"][model]["artifact_sha256"] = std::string(kOtherSHA256).substr(1); }},
      {"size of the wrong type", [&] { doc["entries"][model]["size_bytes"] = "16"; }},
  };
  // Each round first rebuilds an entry that would hit, then breaks one thing. Without the rebuild
  // a round would inherit the previous mismatch and prove nothing about its own change.
  for (const auto& m : misses) {
    SCOPED_TRACE(m.name);
    tree.write("models/fixture.gguf", kFixtureBytes);
    // Has to follow the write above, which moves the modification time itself.
    setModifiedTime(model, 1'700'000'000, 123'456'789);
    doc = readCacheFile(tree);
    doc["entries"][model]["size_bytes"] = kFixtureBytes.size();
    doc["entries"][model]["modified_unix_ns"] = int64_t{1'700'000'000'123'456'789};
    doc["entries"][model]["artifact_sha256"] = kOtherSHA256;
    m.change();
    writeCacheFile(tree, doc);
    auto digest = CachedArtifactSHA256(ctx, model, state);
    ASSERT_TRUE(digest) << digest.error().text();
    // Compared with the planted digest and not with the fixture's, because the resized case hashes
    // 36 bytes of different content.
    EXPECT_NE(*digest, kOtherSHA256);
    // The new digest is what the cache holds now.
    EXPECT_EQ(readCacheFile(tree)["entries"][model]["artifact_sha256"], *digest);
  }

  // A renamed file gets an entry of its own; the old one stays.
  tree.write("models/fixture.gguf", kFixtureBytes);
  ASSERT_EQ(CachedArtifactSHA256(ctx, model, state).value_or(""), kFixtureSHA256);
  const std::string renamed = tree.path("models/renamed.gguf");
  std::filesystem::rename(model, renamed);
  // Renaming keeps size and modification time, but the entry is looked up by path, so the file is
  // hashed anew under its new name.
  ASSERT_EQ(CachedArtifactSHA256(ctx, renamed, state).value_or(""), kFixtureSHA256);
  const Json entries = readCacheFile(tree)["entries"];
  EXPECT_TRUE(entries.contains(model));
  EXPECT_TRUE(entries.contains(renamed));
}

TEST(ModelIdentityTest, UnreadableCacheCountsAsEmpty) {
  FixtureTree tree;
  const std::string model = tree.write("models/fixture.gguf", kFixtureBytes);
  // From broken to nearly right: no JSON at all, an array at the top, an array in place of the
  // entries object, and an entry that is a number. None may fail the call, and each is replaced by
  // a usable cache.
  const char* const contents[] = {"{not json", "[]", R"({"entries": []})", R"({"entries": {"/x": 5}})"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    tree.write("state/model-identities.json", content);
    auto digest = CachedArtifactSHA256(base::Context::background(), model, tree.path("state"));
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, kFixtureSHA256);
    EXPECT_EQ(readCacheFile(tree)["entries"][model]["artifact_sha256"], kFixtureSHA256);
  }
  // Entries that decode are kept when another one is written, fields the agent never fills included.
  tree.write("state/model-identities.json",
             R"({"entries": {"/srv/kept.gguf": {"identity_version": 1, "size_bytes": 3, "modified_unix_ns": 4,
                 "runtime_version": "b1", "model_id": "hnwk_x", "artifact_sha256": "ab", "cached_at": "c"}}})");
  // The kept entry names a file that is not part of the tree and holds a two-character digest.
  // Writing another entry neither prunes nor validates it.
  ASSERT_TRUE(CachedArtifactSHA256(base::Context::background(), model, tree.path("state")));
  const Json kept = readCacheFile(tree)["entries"]["/srv/kept.gguf"];
  EXPECT_EQ(kept["runtime_version"], "b1");
  EXPECT_EQ(kept["model_id"], "hnwk_x");
  EXPECT_EQ(kept["size_bytes"], 3);
}

TEST(ModelIdentityTest, RememberedDigestIsUsed) {
  FixtureTree tree;
  const std::string state = tree.path("state");
  const std::string model = tree.write("models/fixture.gguf", kFixtureBytes);
  // The digest goes in as upper case and comes back as lower case, and since it is not the file's
  // real one, the answer also shows that nothing was hashed.
  ASSERT_TRUE(RememberArtifactSHA256(model, base::toUpperASCII(kOtherSHA256), state));
  EXPECT_EQ(CachedArtifactSHA256(base::Context::background(), model, state).value_or(""), kOtherSHA256);

  auto invalid = RememberArtifactSHA256(model, "abc", state);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "artifact hash is invalid");
  // The digest is valid here, so the failure comes from the file: recording needs its size and
  // modification time. The text lacks the "inspect model artifact" prefix that
  // CachedArtifactSHA256 adds.
  auto missing = RememberArtifactSHA256(tree.path("models/missing.gguf"), kOtherSHA256, state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "stat " + tree.path("models/missing.gguf") + ": no such file or directory");
}

TEST(ModelIdentityTest, Failures) {
  FixtureTree tree;
  const std::string model = tree.write("models/fixture.gguf", kFixtureBytes);
  const std::string missing = tree.path("models/missing.gguf");
  auto absent = CachedArtifactSHA256(base::Context::background(), missing, tree.path("state"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "inspect model artifact: stat " + missing + ": no such file or directory");

  auto folder = CachedArtifactSHA256(base::Context::background(), tree.path("models"), tree.path("state"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(),
            "inspect model artifact: " + tree.path("models") + " is not a regular file");

  // Cancelled before the call, and no digest of this model has been recorded in this tree, so the
  // call has to reach the hashing, where the context is checked.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  cancel();
  auto canceled = CachedArtifactSHA256(ctx, model, tree.path("state"));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().text(), "hash model artifact: context canceled");
  EXPECT_TRUE(canceled.error().isCanceled());

  // A digest that cannot be recorded fails the call rather than being hashed again each time.
  const std::string notAFolder = tree.write("state-file", "x");
  // The parent of the state directory is a regular file, so the directory cannot be created. The
  // looked-up cache is unreachable too, yet the error reported is the one from recording.
  auto unrecorded = CachedArtifactSHA256(base::Context::background(), model, notAFolder + "/state");
  ASSERT_FALSE(unrecorded);
  EXPECT_TRUE(unrecorded.error().text().starts_with("create provider state directory: "))
      << unrecorded.error().text();
}

// Recording rewrites one shared file, so two threads that read the same old content would each
// drop the other's entry; the process-wide lock has to span the read and the write.
TEST(ModelIdentityTest, ConcurrentRecordingsKeepEveryEntry) {
  FixtureTree tree;
  constexpr int kFiles = 8;
  std::vector<std::string> models;
  for (int i = 0; i < kFiles; ++i)
    models.push_back(tree.write("models/m" + std::to_string(i) + ".gguf", kFixtureBytes));
  std::vector<std::string> digests(kFiles);
  {
    // The inner scope ends the jthreads, whose destructors join, so digests and the cache file are
    // complete before they are read. Each worker writes only its own element of digests, which
    // needs no lock.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kFiles; ++i) {
      workers.emplace_back([&, i] {
        digests[i] =
            CachedArtifactSHA256(base::Context::background(), models[i], tree.path("state")).value_or("");
      });
    }
  }
  const Json entries = readCacheFile(tree)["entries"];
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(digests[i], kFixtureSHA256);
    EXPECT_TRUE(entries.contains(models[i])) << models[i];
  }
}

}  // namespace
}  // namespace tovrel::provider
