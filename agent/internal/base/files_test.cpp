/*
 * Checks the file helpers against the real file system, each fixture test in a fresh folder under
 * /tmp, and the path functions against a table of inputs. Many cases compare whole error texts, so
 * the wording of operation, path and reason is part of what is tested. Where a random temporary
 * name appears in the text, only the parts around it are compared.
 */
#include "agent/internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tovrel::base {
namespace {

bool endsWith(const std::string& s, const std::string& suffix) { return s.ends_with(suffix); }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string holds the real name afterwards.
    std::string tmpl = "/tmp/tovrel-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The mode is restored first because a test that stops early may leave the folder read-only, and
  // its entries could then not be removed. The cleanup itself exercises removeAll.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    ASSERT_TRUE(removeAll(dir_));
    EXPECT_FALSE(pathExists(dir_));
  }
  std::string at(std::string_view name) const { return joinPath(dir_, name); }
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> names;
    DIR* dp = ::opendir(d.c_str());
    // A folder that cannot be opened gives an empty list. The order is whatever readdir returns,
    // so the tests compare lists of one name.
    while (dirent* e = dp ? ::readdir(dp) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    if (dp) ::closedir(dp);
    return names;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the
    // zeroed struct gives 0.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// The columns are computed independently from the raw input: for "/abc/.." the clean form is "/",
// yet dir is "/abc" and base is "..", since both split the text before ".." is resolved.
TEST(PathTest, CleanDirBaseJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"abc", "abc", ".", "abc"},
      {"abc/def/", "abc/def", "abc/def", "def"},
      {"a/b/c", "a/b/c", "a/b", "c"},
      {"//abc//def//", "/abc/def", "/abc/def", "def"},
      {"./abc", "abc", ".", "abc"},
      {"abc/./def", "abc/def", "abc", "def"},
      {"abc/../../def", "../def", "..", "def"},
      {"/../abc", "/abc", "/", "abc"},
      {"/abc/..", "/", "/abc", ".."},
      {"..", "..", ".", ".."},
      {"../../x/..", "../..", "../../x", ".."},
      {"a/b/../../..", "..", ".", ".."},
      {"/a/b/.", "/a/b", "/a/b", "."},
      {".hidden", ".hidden", ".", ".hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
  }
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("/a/", "/b/"), "/a/b");
  // The join happens before cleaning, so "a/../../b" loses "a" to the first ".." and keeps the
  // second.
  EXPECT_EQ(joinPath("a", "../../b"), "../b");
  EXPECT_EQ(joinPath("", "b/"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(PathTest, AbsolutePathJoinsTheWorkingFolderAndCleans) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(absolutePath("/a/./b/../c/").value(), "/a/c");
  EXPECT_EQ(absolutePath("x/../y").value(), joinPath(cwd, "y"));
  EXPECT_EQ(absolutePath("").value(), cleanPath(cwd));
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndLeavesNoTemp) {
  std::string p = at("settings.json");
  ASSERT_TRUE(writeFileAtomic(p, "old"));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(writeFileAtomic(p, "new contents", {.mode = 0644, .sync = false, .tempPrefix = ".settings-"}));
  EXPECT_EQ(*readFileBounded(p, 100), "new contents");
  EXPECT_EQ(modeOf(p), 0644u);  // fchmod: not cut by the umask
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
  // Empty data makes no write call at all, yet the old contents must still be replaced by an empty
  // file.
  ASSERT_TRUE(writeFileAtomic(p, ""));
  EXPECT_EQ(*readFileBounded(p, 100), "");
}

TEST_F(FilesTest, WriteFileAtomicFailures) {
  {
    SCOPED_TRACE("missing folder");
    std::string p = at("missing/node.json");
    auto r = writeFileAtomic(p, "x", {.tempPrefix = ".node-"});
    ASSERT_FALSE(r);
    std::string prefix = "create node.json: open " + at("missing/.node-");
    EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix) << r.error().text();
    EXPECT_TRUE(endsWith(r.error().text(), ".tmp: no such file or directory")) << r.error().text();
    EXPECT_TRUE(r.error().isNotExist());
  }
  {
    SCOPED_TRACE("rename onto a folder");
    std::string p = at("busy");
    ASSERT_TRUE(makeDirs(joinPath(p, "inner")));
    // A file cannot be renamed onto a folder, so this fails only after the temporary file is
    // complete, which tests the cleanup after a late failure.
    auto r = writeFileAtomic(p, "x", {.what = "node config"});
    ASSERT_FALSE(r);
    std::string prefix = "install node config: rename " + at(".tmp-");
    EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix) << r.error().text();
    EXPECT_TRUE(endsWith(r.error().text(), ".tmp " + p + ": is a directory")) << r.error().text();
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"busy"});  // temp removed
  }
  {
    SCOPED_TRACE("unwrapped");
    auto r = writeFileAtomic(at("missing/x"), "x", {.wrapErrors = false});
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this checks that no "create" prefix
    // was added.
    EXPECT_EQ(r.error().text().rfind("open " + at("missing/.tmp-"), 0), 0u) << r.error().text();
  }
  // Root is not held back by permission bits, so the write would succeed there.
  if (::geteuid() != 0) {
    SCOPED_TRACE("read-only folder");
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    auto r = writeFileAtomic(at("f"), "x");
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().hasErrno(EACCES)) << r.error().text();
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }
}

TEST_F(FilesTest, WriteFileInPlace) {
  std::string p = at("status.json");
  ASSERT_TRUE(writeFileInPlace(p, "a long first version", 0640));
  // The second text is shorter on purpose: without truncation the file would read "shortg first
  // version". The new mode also has to reach a file that already exists.
  ASSERT_TRUE(writeFileInPlace(p, "short", 0600));
  EXPECT_EQ(*readFileBounded(p, 100), "short");
  EXPECT_EQ(modeOf(p), 0600u);
  auto r = writeFileInPlace(at("no/such"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + at("no/such") + ": no such file or directory");
}

TEST_F(FilesTest, ReadFileBounded) {
  std::string p = at("data");
  // Larger than the 65536-byte read buffer, so the contents arrive in several reads and the limit
  // is tested on the running total.
  std::string big(200000, 'z');
  ASSERT_TRUE(writeFileAtomic(p, big));
  EXPECT_EQ(readFileBounded(p, big.size()).value_or(""), big);
  auto over = readFileBounded(p, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), p + ": file is larger than 199999 bytes");

  auto missing = readFileBounded(at("nope"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + at("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotExist());

  // A folder can be opened for reading; it is the read that fails, hence "read" in the text rather
  // than "open".
  auto folder = readFileBounded(dir_, 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(FilesTest, MakeDirs) {
  // This umask would cut 0750 to 0700, so the checks below pass only if the mode is set again
  // after mkdir. It applies to the whole process and is put back before any assertion can leave
  // the test.
  mode_t old = ::umask(077);
  std::string deep = at("a/b/c");
  auto r = makeDirs(deep, 0750);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_EQ(modeOf(at("a")), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);

  // Existing folders keep their mode.
  ASSERT_EQ(::chmod(at("a").c_str(), 0755), 0);
  ASSERT_TRUE(makeDirs(at("a/b/c/d")));
  EXPECT_EQ(modeOf(at("a")), 0755u);
  // Only the new last folder gets the default mode; its ancestors existed already.
  EXPECT_EQ(modeOf(at("a/b/c/d")), 0700u);
  ASSERT_TRUE(makeDirs(deep + "/"));

  ASSERT_TRUE(writeFileAtomic(at("file"), "x"));
  // Both calls stop at the same file, here as an ancestor and below as the last element, so the
  // two texts are equal.
  auto blocked = makeDirs(at("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + at("file") + ": not a directory");
  auto itself = makeDirs(at("file"));
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().text(), "mkdir " + at("file") + ": not a directory");
  EXPECT_TRUE(isRegularFile(at("file")));
  EXPECT_FALSE(isDirectory(at("file")));
}

TEST_F(FilesTest, RemoveAllStaysInsideTheTree) {
  std::string outside = at("outside");
  ASSERT_TRUE(makeDirs(outside));
  ASSERT_TRUE(writeFileAtomic(joinPath(outside, "keep"), "k"));
  std::string tree = at("tree");
  ASSERT_TRUE(makeDirs(joinPath(tree, "x/y/z")));
  ASSERT_TRUE(writeFileAtomic(joinPath(tree, "x/y/z/f"), "1"));
  ASSERT_TRUE(writeFileAtomic(joinPath(tree, "top"), "2"));
  // A link inside the tree points to a folder beside it. Removing the tree must delete the link
  // and leave the file behind it.
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(tree, "x/link").c_str()), 0);
  ASSERT_TRUE(removeAll(tree));
  EXPECT_FALSE(pathExists(tree));
  EXPECT_TRUE(isRegularFile(joinPath(outside, "keep")));

  EXPECT_TRUE(removeAll(tree));  // missing: fine
  EXPECT_TRUE(removeAll(joinPath(outside, "keep")));
  EXPECT_FALSE(pathExists(joinPath(outside, "keep")));
  // The refusal comes before anything is touched, so the folder is still there afterwards.
  auto dot = removeAll(outside + "/.");
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().text(), "RemoveAll " + outside + "/.: invalid argument");
  EXPECT_TRUE(isDirectory(outside));
}

TEST(UniqueFdTest, OwnsOneDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]);
  UniqueFd b(fds[1]);
  UniqueFd moved = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(moved.get(), fds[0]);
  ASSERT_TRUE(writeAll(b.get(), "hello"));
  char buf[8] = {};
  EXPECT_EQ(::read(moved.get(), buf, sizeof buf), 5);
  // Move assignment has to close the descriptor it held before taking the new one; fcntl returning
  // -1 shows that the old number is no longer open.
  moved = std::move(b);  // closes the read end
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(moved.get(), fds[1]);
  int raw = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // still open
  ::close(raw);
  // The number is closed by now, so the write fails, and the text has no path because writeAll is
  // given only a descriptor.
  auto r = writeAll(raw, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write: bad file descriptor");
}

}  // namespace
}  // namespace tovrel::base
