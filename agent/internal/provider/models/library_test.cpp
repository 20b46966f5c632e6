/*
 * Runs the model search and its path helpers on small real folder trees. Most tests build a tree,
 * call DiscoverGGUF or modelRootsWithDownloads and compare the whole result, so an extra, missing
 * or misplaced entry fails as well as a wrong one. HOME is process-wide state that expandHome
 * reads at each call; tests that depend on its value hold a ScopedHome for as long as they need
 * it.
 */
#include "agent/internal/provider/models/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

// The head of a GGUF file: magic and version; discovery only looks at names.
const std::string kGGUFHead = std::string("GGUF\x03\0\0\0", 8);

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  // An empty optional removes HOME, which is different from setting it to an empty string. The old
  // value is copied first, since setenv may invalidate the pointer that getenv returned.
  explicit ScopedHome(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Stays empty when HOME was not set before, and the destructor then unsets it again.
  std::optional<std::string> old_;
};

TEST(ModelLibraryTest, DiscoversModelFilesOnceEachInPathOrder) {
  FixtureTree tree;
  const std::string root = tree.mkdir("root");
  const std::string a = tree.write("root/b/a.gguf", kGGUFHead + "a");
  const std::string upper = tree.write("root/UPPER.GGUF", kGGUFHead + "upper");
  const std::string deep = tree.write("root/nested/deep/c.gguf", kGGUFHead);
  const std::string hidden = tree.write("root/.hidden.gguf", kGGUFHead + "hidden");
  // A folder whose name ends in .gguf is entered like any other and not listed itself.
  const std::string inFolder = tree.write("root/folder.gguf/inner.gguf", kGGUFHead + "inner");
  // The next five must not appear: two projector names in different case, an extension of .part,
  // one of .txt, and a name without a dot.
  tree.write("root/mmproj-model-f16.gguf", kGGUFHead);
  tree.write("root/Vision-MMProj.GGUF", kGGUFHead);
  tree.write("root/x.gguf.part", kGGUFHead);
  tree.write("root/notes.txt", "gguf");
  tree.write("root/gguf", kGGUFHead);
  // A link to a file is listed with the link's own size; a link to a folder is not entered.
  const std::string outside = tree.write("outside/target-model.gguf", kGGUFHead + "0123456789");
  tree.link("root/link.gguf", outside);
  tree.write("elsewhere/hidden-behind-link.gguf", kGGUFHead);
  tree.link("root/linked-folder", tree.path("elsewhere"));
  ::mkfifo(tree.path("root/pipe.gguf").c_str(), 0600);

  // The roots overlap on purpose: with a trailing slash, nested, and through "..". They lead to
  // the same absolute paths, so every file is still listed once; the blank and the missing root
  // are skipped.
  const std::vector<std::string> roots = {
      root, "  ", tree.path("missing"), root + "/", tree.path("root/nested"), tree.path("root/../root/b")};
  auto found = DiscoverGGUF(roots);
  ASSERT_TRUE(found) << found.error().text();
  // Sizes are the 8-byte head plus the suffix, such as 8 + 6 = 14 for "hidden". Order is by byte
  // value: "." before "U" before lower case. A symbolic link's own size is the length of its
  // target path.
  const std::vector<LocalModel> want = {
      {hidden, 14},
      {upper, 13},
      {a, 9},
      {inFolder, 13},
      {root + "/link.gguf", static_cast<int64_t>(outside.size())},
      {deep, 8},
  };
  EXPECT_EQ(*found, want);
}

TEST(ModelLibraryTest, RootsThatAreLinksOrFiles) {
  FixtureTree tree;
  const std::string file = tree.write("models/one.gguf", kGGUFHead);
  tree.link("linked-root", tree.path("models"));
  tree.link("dangling-root", tree.path("nothing-here"));

  // The first root exists but is a link, so it is judged by its own name, which has no .gguf
  // extension. The second fails stat with ENOENT and is skipped as missing.
  auto viaLink = DiscoverGGUF({tree.path("linked-root"), tree.path("dangling-root")});
  ASSERT_TRUE(viaLink) << viaLink.error().text();
  EXPECT_TRUE(viaLink->empty());

  auto direct = DiscoverGGUF({file});
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(*direct, (std::vector<LocalModel>{{file, 8}}));
}

TEST(ModelLibraryTest, RootsUnderHome) {
  FixtureTree tree;
  const std::string file = tree.write("home/.cache/models/m.gguf", kGGUFHead);
  ScopedHome home(tree.path("home"));
  auto found = DiscoverGGUF({"~/.cache/models", "~/.lmstudio/models"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (std::vector<LocalModel>{{file, 8}}));

  // Stacks on the guard above; destruction runs in reverse, so HOME returns to the tree's home
  // first and then to its original value.
  ScopedHome noHome(std::nullopt);
  auto failed = DiscoverGGUF({"~/.cache/models"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "resolve home directory: $HOME is not defined");
}

TEST(ModelLibraryTest, DiscoveryFailures) {
  FixtureTree tree;
  const std::string file = tree.write("plain-file", "x");
  // A path below a regular file gives ENOTDIR, which, unlike ENOENT, ends the search.
  auto notFolder = DiscoverGGUF({file + "/models"});
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().text(),
            "inspect model root \"" + file + "/models\": stat " + file + "/models: not a directory");

  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  const std::string locked = tree.mkdir("root/locked");
  tree.write("root/ok.gguf", kGGUFHead);
  ::chmod(locked.c_str(), 0);
  // The mode is restored right after the call and before the assertions, since a failing ASSERT
  // would return and leave the folder closed.
  auto unreadable = DiscoverGGUF({tree.path("root")});
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(),
            "scan model root \"" + tree.path("root") + "\": open " + locked + ": permission denied");
}

// Only the joined form is cleaned: "~/models/../llm//x/" loses the "..", the double slash and the
// trailing one. Paths that are not expanded keep even a trailing slash, and a leading space
// prevents expansion.
TEST(ModelLibraryTest, ExpandHome) {
  ScopedHome home(std::string("/home/pat"));
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"~", "/home/pat"},
      {"~/", "/home/pat"},
      {"~/models/../llm//x/", "/home/pat/llm/x"},
      {"~pat/models", "~pat/models"},
      {"/srv/~/models", "/srv/~/models"},
      {"models/", "models/"},
      {" ~/models", " ~/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = expandHome(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ModelLibraryTest, DownloadFolderJoinsTheRootsOnceItExists) {
  FixtureTree tree;
  const std::string state = tree.mkdir("state");
  const std::vector<std::string> roots = {"~/.lmstudio/models", tree.path("other")};
  EXPECT_EQ(modelRootsWithDownloads(roots, state), roots);

  const std::string downloads = tree.mkdir("state/models");
  EXPECT_EQ(modelsDirectory(state), downloads);
  std::vector<std::string> withDownloads = roots;
  withDownloads.push_back(downloads);
  EXPECT_EQ(modelRootsWithDownloads(roots, state), withDownloads);
  // The comparison and the added path both use the cleaned form, so a trailing slash on the state
  // directory changes nothing.
  EXPECT_EQ(modelRootsWithDownloads(roots, state + "/"), withDownloads);

  // Named already, however it is written: the list stays as given.
  const std::vector<std::string> naming = {tree.path("other"), state + "//models/"};
  EXPECT_EQ(modelRootsWithDownloads(naming, state), naming);
  ScopedHome home(tree.path(""));
  const std::vector<std::string> viaHome = {"~/state/models"};
  EXPECT_EQ(modelRootsWithDownloads(viaHome, state), viaHome);
}

}  // namespace
}  // namespace tovrel::provider
