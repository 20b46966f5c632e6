/*
 * Exercises saving and loading of the credential file on real temporary folders, checking
 * contents, permission bits and error texts. The saving tests cover folder creation, replacement
 * of an earlier file and refusal of incomplete input. The loading tests write raw files with
 * chosen contents and modes, so they also reach states that saving would not produce. Each test
 * builds its own tree and shares nothing but one constant credential.
 */
#include "agent/internal/provider/gateway/node_credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

// All five fields are set, so the optional keys appear in the saved text as well.
const NodeCredential kCredential{"wss://gateway.tovrel.test/internal/provider/connect", "node_123",
                                 "ntk_secret", "Studio PC", "desktop_abc"};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission and special bits and drops the file type, so the result compares
  // directly with a value such as 0600.
  return st.st_mode & 07777;
}

TEST(NodeCredentialFile, SavedIndentedPrivateAndReadBack) {
  FixtureTree tree;
  const std::string path = tree.path("state/nested/credential.json");
  ASSERT_TRUE(SaveNodeCredential(path, kCredential));

  EXPECT_EQ(modeOf(path), 0600u);
  // Both missing levels must get 0700, not just the innermost one.
  EXPECT_EQ(modeOf(tree.path("state")), 0700u);
  EXPECT_EQ(modeOf(tree.path("state/nested")), 0700u);
  // Compared byte for byte, which fixes the indent of two, the order of the keys and the absence
  // of a final line feed.
  EXPECT_EQ(base::readFileBounded(path, 4096).value(),
            "{\n"
            "  \"gateway\": \"wss://gateway.tovrel.test/internal/provider/connect\",\n"
            "  \"node_id\": \"node_123\",\n"
            "  \"node_token\": \"ntk_secret\",\n"
            "  \"node_name\": \"Studio PC\",\n"
            "  \"device_instance_id\": \"desktop_abc\"\n"
            "}");
  auto loaded = LoadNodeCredential(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, kCredential);

  // Replacing: optional fields left out, nothing but the file in the folder afterwards.
  NodeCredential bare{"wss://g.test/x", "node_9", "ntk_other", "", ""};
  ASSERT_TRUE(SaveNodeCredential(path, bare));
  EXPECT_EQ(base::readFileBounded(path, 4096).value(),
            "{\n  \"gateway\": \"wss://g.test/x\",\n  \"node_id\": \"node_9\",\n  \"node_token\": "
            "\"ntk_other\"\n}");
  // The atomic write uses a temporary file beside the target, so a single entry shows that none
  // was left behind.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tree.path("state/nested"))) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(LoadNodeCredential(path).value(), bare);
}

TEST(NodeCredentialFile, ExistingFolderKeepsItsMode) {
  FixtureTree tree;
  const std::string dir = tree.mkdir("shared");
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(SaveNodeCredential(dir + "/credential.json", kCredential));
  // The 0700 is for folders that saving creates. One that exists stays at 0755, while the file in
  // it still gets 0600.
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir + "/credential.json"), 0600u);
}

TEST(NodeCredentialFile, SaveRefusesBlankPathOrIncompleteCredential) {
  FixtureTree tree;
  const std::string path = tree.path("credential.json");
  NodeCredential noToken = kCredential;
  noToken.Token.clear();
  NodeCredential noGateway = kCredential;
  noGateway.Gateway.clear();
  NodeCredential noNode = kCredential;
  noNode.NodeID.clear();
  // The blank path counts as empty because it is trimmed first. The other cases each lack one
  // required field of an otherwise complete credential.
  struct Case {
    std::string path;
    NodeCredential credential;
  } cases[] = {{" ", kCredential}, {path, noToken}, {path, noGateway}, {path, noNode}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "|" + c.credential.Gateway + "|" + c.credential.NodeID);
    auto st = SaveNodeCredential(c.path, c.credential);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "credential path and complete credential are required");
  }
  // Three of the cases name a usable path, so this shows that the refusal comes before the write.
  EXPECT_FALSE(base::pathExists(path));
}

TEST(NodeCredentialFile, SaveReportsAFolderThatCannotBeMade) {
  FixtureTree tree;
  // A regular file stands where a folder is needed. That fails for root too, whom a permission
  // denial would not stop.
  const std::string blocker = tree.write("blocker", "x", 0600);
  auto st = SaveNodeCredential(blocker + "/credential.json", kCredential);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::hasPrefix(st.error().text(), "create credential directory: ")) << st.error().text();
}

TEST(NodeCredentialFile, LoadCases) {
  const std::string good =
      R"({"gateway":"wss://g.test/c","node_id":"node_1","node_token":"ntk_1","node_name":"A","device_instance_id":"d"})";
  const NodeCredential goodValue{"wss://g.test/c", "node_1", "ntk_1", "A", "d"};
  const std::string kPermissions = "node credential must not be readable by group or others";
  // An error that ends in a colon and a space is matched as a prefix, since the parser's own words
  // follow it; the others must match whole. A null document sets no field, so it fails as
  // incomplete and not as a decode error. Text after the first JSON value is ignored, even when it
  // is not JSON.
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string error;  // empty: loads as goodValue
  } cases[] = {
      {"owner read-write", good, 0600, ""},
      {"owner read only", good, 0400, ""},
      {"group read", good, 0640, kPermissions},
      {"others read", good, 0604, kPermissions},
      {"group execute", good, 0610, kPermissions},
      {"others write", good, 0602, kPermissions},
      {"second value after the first", good + "\n{\"node_id\":\"other\"}", 0600, ""},
      {"garbage after the first", good + " ]]] not json", 0600, ""},
      {"undefined key", R"({"gateway":"g","node_id":"n","node_token":"t","extra":true})", 0600,
       "decode node credential: json: unknown field \"extra\""},
      {"wrong type", R"({"gateway":"g","node_id":7,"node_token":"t"})", 0600,
       "decode node credential: json: cannot unmarshal number into field \"node_id\" of type string"},
      {"not an object", R"(["g","n","t"])", 0600, "decode node credential: "},
      {"malformed", R"({"gateway":)", 0600, "decode node credential: "},
      {"empty file", "", 0600, "decode node credential: "},
      {"no token", R"({"gateway":"g","node_id":"n"})", 0600, "node credential is incomplete"},
      {"null document", "null", 0600, "node credential is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that no file or mode carries over from the one before.
    FixtureTree tree;
    const std::string path = tree.write("credential.json", c.content, c.mode);
    auto loaded = LoadNodeCredential(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ(*loaded, goodValue);
    } else if (base::hasSuffix(c.error, ": ")) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(base::hasPrefix(loaded.error().text(), c.error)) << loaded.error().text();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text(), c.error);
    }
  }
}

TEST(NodeCredentialFile, MissingFileIsToldApart) {
  FixtureTree tree;
  auto loaded = LoadNodeCredential(tree.path("credential.json"));
  ASSERT_FALSE(loaded);
  // The stat error comes back without added context and keeps its errno, which is what lets a
  // caller recognise a missing file.
  EXPECT_TRUE(loaded.error().isNotExist()) << loaded.error().text();
}

}  // namespace
}  // namespace tovrel::provider
