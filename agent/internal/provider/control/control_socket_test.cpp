// The way to the control socket's folder, judged as the agent's user (a user id no account has,
// so that the rule is seen as an ordinary user meets it): the folders the agent uses by default
// pass; folders and links that another user can change are refused before anything is made.
#include "agent/internal/provider/control/control_socket.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

// Counts up from the given id until the passwd lookup finds nobody, so the fixtures don't belong
// to a real account of the machine. No account is needed, since ownership and the walk deal in
// bare numbers.
uid_t unusedUid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

// Owners are named by role because the agent's and the other user's ids are found only at run
// time; kAgent is the user whose view the walk is asked to take.
enum class Owner { kRoot, kAgent, kOther };

// A folder with its mode, or a link with its text; "@" at the start of a text stands for the tree.
struct Entry {
  std::string rel;
  Owner owner;
  // Given to chmod for a folder; not used for a link, so the link rows write 0.
  mode_t mode = 0;
  // Empty means the entry is a folder. A text without "@" goes into the link unchanged, so
  // "../run" in var/run stays relative and leads to run.
  std::string link = "";
};

// Turns "@/tmp/mine" into the tree's root followed by "/tmp/mine". Only an "@" in first place
// counts, which also serves the wanted errors, as they start with a path.
std::string inTree(const FixtureTree& tree, const std::string& text) {
  return text.starts_with('@') ? tree.root() + text.substr(1) : text;
}

// The process stays root throughout; the agent is only an argument of the walk, so one run can
// both hand out folders and judge them as another user would.
TEST(ControlSocketFolderTest, TheWayFromTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to other users";
  const uid_t agent = unusedUid(61000);
  // Searching from agent + 1 keeps the two ids apart; with equal ids the rows about another user
  // would describe the agent's own folders.
  const uid_t other = unusedUid(agent + 1);
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string folder;
    // Relative to the tree and with links resolved: var/run/tovrel wants "run", not "var/run".
    std::string wantReached;  // empty when refused
    std::vector<std::string> wantMissing;
    std::string wantError = "";  // "@" stands for the tree
  } cases[] = {
      {"the runtime folder: root's folders, then the user's own",
       {{"run", Owner::kRoot, 0755}, {"run/user", Owner::kRoot, 0755}, {"run/user/a", Owner::kAgent, 0700}},
       "run/user/a/tovrel",
       "run/user/a",
       {"tovrel"}},
      {"the state folder in a home folder",
       {{"home", Owner::kRoot, 0755},
        {"home/a", Owner::kAgent, 0750},
        {"home/a/.local", Owner::kAgent, 0755},
        {"home/a/.local/state", Owner::kAgent, 0700},
        {"home/a/.local/state/tovrel-provider", Owner::kAgent, 0700}},
       "home/a/.local/state/tovrel-provider",
       "home/a/.local/state/tovrel-provider",
       {}},
      {"in root's sticky shared folder, through a link of the user's own",
       {{"tmp", Owner::kRoot, 01777},
        {"tmp/mine", Owner::kAgent, 0700},
        {"tmp/link", Owner::kAgent, 0, "@/tmp/mine"}},
       "tmp/link/./sub/../sub",
       "tmp/mine",
       {"sub"}},
      {"through a relative link of root's",
       {{"var", Owner::kRoot, 0755}, {"run", Owner::kRoot, 0755}, {"var/run", Owner::kRoot, 0, "../run"}},
       "var/run/tovrel",
       "run",
       {"tovrel"}},
      {"another user's open folder, the socket's folder still to be made",
       {{"theirs", Owner::kOther, 0777}},
       "theirs/sub",
       "",
       {},
       "@/theirs belongs to another user"},
      {"the user's folder inside another user's",
       {{"theirs", Owner::kOther, 0755}, {"theirs/mine", Owner::kAgent, 0700}},
       "theirs/mine",
       "",
       {},
       "@/theirs belongs to another user"},
      {"another user's link in root's sticky shared folder",
       {{"tmp", Owner::kRoot, 01777},
        {"mine", Owner::kAgent, 0700},
        {"tmp/link", Owner::kOther, 0, "@/mine"}},
       "tmp/link",
       "",
       {},
       "@/tmp/link is a link of another user"},
      {"the user's own folder open to all on the way",
       {{"open", Owner::kAgent, 0777}, {"open/mine", Owner::kAgent, 0700}},
       "open/mine",
       "",
       {},
       "@/open is writable by other users"},
      {"root's folder that its group may change",
       {{"shared", Owner::kRoot, 0775}, {"shared/mine", Owner::kAgent, 0700}},
       "shared/mine",
       "",
       {},
       "@/shared is writable by other users"},
      {"a sticky shared folder that is not root's",
       {{"sticky", Owner::kAgent, 01777}, {"sticky/mine", Owner::kAgent, 0700}},
       "sticky/mine",
       "",
       {},
       "@/sticky is writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    // Rows list a parent before its children, because create_directory makes one level at a time.
    for (const Entry& e : c.entries) {
      const std::string path = tree.path(e.rel);
      const uid_t owner = e.owner == Owner::kRoot ? 0 : e.owner == Owner::kAgent ? agent : other;
      if (!e.link.empty()) {
        std::filesystem::create_symlink(inTree(tree, e.link), path);
      } else {
        ASSERT_TRUE(std::filesystem::create_directory(path));
        // The mode is set separately because the umask trims what a new folder gets: under 022, a
        // wanted 0777 would end up as 0755 and the refusal would not be tested.
        ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
      }
      // lchown changes the link itself. chown would follow tmp/link and give away its target,
      // leaving the link with root.
      ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }
    auto way = walkToControlSocketFolder(tree.path(c.folder), agent);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(way.has_value()) << way->reached;
      // The whole text is compared, so a refusal for the wrong reason or at the wrong folder fails
      // too.
      EXPECT_EQ(way.error().text(), "harden control socket directory: " + inTree(tree, c.wantError));
      continue;
    }
    ASSERT_TRUE(way.has_value()) << way.error().text();
    EXPECT_EQ(way->reached, tree.path(c.wantReached));
    EXPECT_EQ(way->missing, c.wantMissing);
  }
}

}  // namespace
}  // namespace tovrel::provider
