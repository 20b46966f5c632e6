#include "agent/internal/provider/engine/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "agent/internal/base/crypto.h"
#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

namespace fs = std::filesystem;
using testtree::FixtureTree;

// One entry of an archive written at test time.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data = "";
  mode_t perm = 0644;
  std::string link = "";  // symbolic link text, or the hard link's target
  bool hardlink = false;
};

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

void writeArchive(const std::string& path, const std::string& format, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, WriterFree> w(archive_write_new());
  if (format == "zip") {
    ASSERT_EQ(archive_write_set_format_zip(w.get()), ARCHIVE_OK);
  } else {
    ASSERT_EQ(archive_write_add_filter_gzip(w.get()), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_format_pax_restricted(w.get()), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(w.get(), path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry,
                           e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.data.size()) : 0);
    ASSERT_EQ(archive_write_header(w.get(), entry), ARCHIVE_OK)
        << e.name << ": " << archive_error_string(w.get());
    if (!e.data.empty()) {
      ASSERT_EQ(archive_write_data(w.get(), e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(w.get()), ARCHIVE_OK);
}

Entry file(std::string name, std::string data, mode_t perm = 0644) {
  return Entry{.name = std::move(name), .data = std::move(data), .perm = perm};
}
Entry folder(std::string name, mode_t perm = 0755) {
  return Entry{.name = std::move(name), .type = AE_IFDIR, .perm = perm};
}
Entry symlink(std::string name, std::string text) {
  return Entry{.name = std::move(name), .type = AE_IFLNK, .perm = 0777, .link = std::move(text)};
}

// The names in one folder.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the file-mode mask for one test so modes can be checked exactly.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(SafeArchivePath, JoinsCleanNamesAndRefusesOnesThatLeave) {
  struct Case {
    std::string name;
    std::string want;  // joined path, or the refusal
  } cases[] = {
      {"bin/llama-server", "/d/bin/llama-server"},
      {"./a//b/../c/", "/d/a/c"},
      {"a/..b", "/d/a/..b"},
      {"", "unsafe archive path \"\""},
      {".", "unsafe archive path \".\""},
      {"./", "unsafe archive path \"./\""},
      {"a/..", "unsafe archive path \"a/..\""},
      {"..", "unsafe archive path \"..\""},
      {"../x", "unsafe archive path \"../x\""},
      {"a/../../x", "unsafe archive path \"a/../../x\""},
      {"/etc/passwd", "unsafe archive path \"/etc/passwd\""},
      {"a\n/../../b", "unsafe archive path \"a\\n/../../b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = safeArchivePath("/d", c.name);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

TEST(ExtractArchive, UnpacksFilesAndFoldersWithTheirModes) {
  UmaskScope mask(0);
  const std::vector<Entry> common = {
      folder("app/", 0700),
      file("app/bin/llama-server", "#!/bin/sh\n", 04755),
      file("app/lib/libx.so.1", "ELF", 0),
      file("app/lib/secret", "s", 0600),
      file("app/share/doc.txt", "", 0664),
  };
  FixtureTree archives;
  std::string digests[2];
  const std::string formats[] = {"tar.gz", "zip"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(formats[i]);
    FixtureTree out;
    const std::string dest = out.path("dest");
    auto entries = common;
    if (formats[i] == "tar.gz") entries.push_back(symlink("app/lib/libx.so", "libx.so.1"));
    const std::string path = archives.path("a." + formats[i]);
    writeArchive(path, formats[i], entries);
    ASSERT_TRUE(extractArchive(path, dest, formats[i]))
        << extractArchive(path, dest, formats[i]).error().text();

    EXPECT_EQ(modeOf(dest + "/app"), 0755u);
    EXPECT_EQ(modeOf(dest + "/app/bin"), 0755u);
    EXPECT_EQ(modeOf(dest + "/app/bin/llama-server"), 0755u);
    EXPECT_EQ(modeOf(dest + "/app/lib/libx.so.1"), 0644u);
    EXPECT_EQ(modeOf(dest + "/app/lib/secret"), 0600u);
    EXPECT_EQ(modeOf(dest + "/app/share/doc.txt"), 0664u);
    EXPECT_EQ(out.read("dest/app/bin/llama-server"), "#!/bin/sh\n");
    EXPECT_EQ(out.read("dest/app/lib/libx.so.1"), "ELF");
    if (formats[i] == "tar.gz") {
      EXPECT_EQ(fs::read_symlink(dest + "/app/lib/libx.so"), "libx.so.1");
      fs::remove(dest + "/app/lib/libx.so");
    }
    auto digest = BackendTreeSHA256(dest);
    ASSERT_TRUE(digest);
    digests[i] = *digest;
  }
  EXPECT_EQ(digests[0], digests[1]) << "both formats give the same tree";
}

TEST(ExtractArchive, RefusesEntriesThatWouldLeaveTheDestination) {
  // The archive unpacks into root/outer/dest; $OUTER and $DEST stand for those folders.
  struct Case {
    std::string label;
    std::string format;
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {"climbing name", "tar.gz", {file("../evil", "x")}, "unsafe archive path \"../evil\""},
      {"climbing after cleaning",
       "tar.gz",
       {file("a/../../evil", "x")},
       "unsafe archive path \"a/../../evil\""},
      {"absolute name", "tar.gz", {file("$OUTER/evil", "x")}, "unsafe archive path \"$OUTER/evil\""},
      {"current folder first", "tar.gz", {folder("./"), file("./evil", "x")}, "unsafe archive path \"./\""},
      {"absolute link", "tar.gz", {symlink("l", "$OUTER"), file("x", "x")}, "unsafe archive symlink \"l\""},
      {"climbing link",
       "tar.gz",
       {symlink("bin/l", "../../evil")},
       "unsafe archive symlink \"bin/l\": unsafe archive path \"../evil\""},
      {"link below a link",
       "tar.gz",
       {folder("x/y"), symlink("x/y/p", ".."), symlink("x/y/p/q", "../.."), file("f", "x")},
       "unsafe archive symlink \"x/y/p/q\""},
      {"link escaping through a link",
       "tar.gz",
       {folder("x/y"), symlink("x/y/p", ".."), symlink("esc", "x/y/p/../..")},
       "archive symlink escapes destination \"$DEST/esc\""},
      {"file where a link goes",
       "tar.gz",
       {symlink("d", "sub"), folder("sub"), file("d/evil", "x")},
       "symlink sub $DEST/d: file exists"},
      {"dangling link",
       "tar.gz",
       {symlink("lib/a.so", "a.so.1")},
       "invalid archive symlink \"$DEST/lib/a.so\": realpath $DEST/lib/a.so: no such file or directory"},
      {"link loop",
       "tar.gz",
       {symlink("a", "b"), symlink("b", "a")},
       "invalid archive symlink \"$DEST/a\": realpath $DEST/a: too many levels of symbolic links"},
      {"hard link",
       "tar.gz",
       {file("a", "x"), Entry{.name = "h", .link = "a", .hardlink = true}},
       "unsupported tar entry \"h\""},
      {"hard link out",
       "tar.gz",
       {Entry{.name = "h", .link = "$OUTER/evil", .hardlink = true}},
       "unsupported tar entry \"h\""},
      {"device",
       "tar.gz",
       {Entry{.name = "dev/null", .type = AE_IFCHR}},
       "unsupported tar entry \"dev/null\""},
      {"named pipe", "tar.gz", {Entry{.name = "p", .type = AE_IFIFO}}, "unsupported tar entry \"p\""},
      {"same file twice", "tar.gz", {file("a", "1"), file("a", "2")}, "open $DEST/a: file exists"},
      {"zip climbing name", "zip", {file("../evil", "x")}, "unsafe archive path \"../evil\""},
      {"zip absolute name", "zip", {file("$OUTER/evil", "x")}, "unsafe archive path \"$OUTER/evil\""},
      {"zip link", "zip", {symlink("l", "$OUTER")}, "unsupported non-regular zip entry \"l\""},
      {"zip same file twice", "zip", {file("a", "1"), file("a", "2")}, "open $DEST/a: file exists"},
  };
  FixtureTree archives;
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree root;
    const std::string outer = root.mkdir("outer");
    const std::string dest = root.mkdir("outer/dest");
    auto expand = [&](const std::string& s) {
      return replaceAll(replaceAll(s, "$OUTER", outer), "$DEST", dest);
    };
    for (auto& e : c.entries) {
      e.name = expand(e.name);
      e.link = expand(e.link);
    }
    const std::string path = archives.path("case." + c.format);
    writeArchive(path, c.format, c.entries);
    auto st = extractArchive(path, dest, c.format);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), expand(c.want));
    EXPECT_EQ(namesIn(root.root()), std::set<std::string>{"outer"});
    EXPECT_EQ(namesIn(outer), std::set<std::string>{"dest"});
  }
}

TEST(ExtractArchive, RefusesUnknownFormatsAndNonGzipTars) {
  FixtureTree t;
  const std::string plain = t.write("plain.tar", std::string(1024, '\0'));
  auto st = extractArchive(plain, t.path("dest"), "rar");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unsupported backend archive format \"rar\"");
  st = extractArchive(plain, t.path("dest"), "tar.gz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "gzip: invalid header");
  st = extractArchive(t.path("missing.zip"), t.path("dest"), "zip");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isNotExist()) << st.error().text();
}

TEST(ExtractArchive, ChecksDeclaredSizesBeforeWritingAnEntry) {
  const ArchiveLimits limits{.maxEntryBytes = 10, .maxTotalBytes = 25};
  const std::string ten(10, 'x');
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    bool ok;
    std::string refused;  // the entry that must not have been written
  } cases[] = {
      {"entry at the limit", {file("a", ten), folder("d"), file("d/b", "12345")}, true, ""},
      {"entry over the limit", {file("a", ten + "y")}, false, "a"},
      {"archive over the limit", {file("a", ten), file("b", ten), file("c", "123456")}, false, "c"},
  };
  FixtureTree archives;
  for (const std::string format : {"tar.gz", "zip"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(format + ": " + c.label);
      FixtureTree out;
      const std::string path = archives.path("case." + format);
      writeArchive(path, format, c.entries);
      auto st = extractArchive(path, out.root(), format, limits);
      if (c.ok) {
        EXPECT_TRUE(st) << st.error().text();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "backend archive exceeds extracted size limit");
      EXPECT_FALSE(fs::exists(fs::symlink_status(out.path(c.refused))));
    }
  }
}

// A gzip-compressed tar of one header that declares `size` bytes and carries none of them.
void writeBareTarHeader(const std::string& path, const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  auto put = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  char octal[16];
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  put(124, octal);
  put(136, "00000000000");
  put(148, "        ");
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  put(148, std::string(octal, 7));
  std::unique_ptr<archive, WriterFree> w(archive_write_new());
  ASSERT_EQ(archive_write_add_filter_gzip(w.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_raw(w.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(w.get(), path.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  ASSERT_EQ(archive_write_header(w.get(), entry), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(w.get(), h.data(), h.size()), 512);
  archive_entry_free(entry);
  ASSERT_EQ(archive_write_close(w.get()), ARCHIVE_OK);
}

TEST(ExtractTarGZ, OneEntryMayDeclareFourGiBAndNoMore) {
  FixtureTree t;
  writeBareTarHeader(t.path("over.tar.gz"), "big", (uint64_t{4} << 30) + 1);
  auto st = extractTarGZ(t.path("over.tar.gz"), t.path("over"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "backend archive exceeds extracted size limit");
  EXPECT_FALSE(fs::exists(t.path("over/big")));

  // At the limit the entry is accepted and fails only for want of its data.
  writeBareTarHeader(t.path("at.tar.gz"), "big", uint64_t{4} << 30);
  st = extractTarGZ(t.path("at.tar.gz"), t.path("at"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text(), "backend archive exceeds extracted size limit");
  EXPECT_TRUE(fs::exists(t.path("at/big")));
}

TEST(WriteExtractedFile, WritesExactlyTheDeclaredSizeExclusively) {
  UmaskScope mask(0);
  auto from = [](std::string data) {
    return [data = std::move(data), pos = size_t{0}](char* buf, size_t cap) mutable -> base::Result<size_t> {
      const size_t n = std::min(cap, data.size() - pos);
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      return n;
    };
  };
  FixtureTree t;
  struct Case {
    std::string data;
    int64_t size;
    std::string want;  // empty: success
  } cases[] = {
      {"abc", 3, ""},
      {"abcd", 3, "archive entry size mismatch: expected 3 bytes, wrote 4"},
      {std::string(5000, 'z'), 3, "archive entry size mismatch: expected 3 bytes, wrote 4"},
      {"ab", 3, "archive entry size mismatch: expected 3 bytes, wrote 2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string path = t.path("f" + std::to_string(n++));
    auto st = writeExtractedFile(path, 06750, from(c.data), c.size);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(t.read(fs::path(path).filename().string()), c.data);
      EXPECT_EQ(modeOf(path), 0750u);
    }
  }

  auto failing = [](char*, size_t) -> base::Result<size_t> { return base::fail("inflate: broken"); };
  auto st = writeExtractedFile(t.path("g"), 0644, failing, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "inflate: broken");

  // Neither an existing file nor a link is written through.
  t.write("exists", "old");
  t.link("link", t.path("elsewhere"));
  for (const std::string name : {"exists", "link"}) {
    SCOPED_TRACE(name);
    st = writeExtractedFile(t.path(name), 0644, from("new"), 3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + t.path(name) + ": file exists");
  }
  EXPECT_EQ(t.read("exists"), "old");
  EXPECT_FALSE(fs::exists(t.path("elsewhere")));
}

// The fixture below hashed independently with coreutils, records in walk order (each folder's
// names sorted bytewise: "b" < "b-link" < "b.txt" < "bin", and b's files before b-link):
//   h() { printf %s "$1" | sha256sum | cut -c1-64; }
//   { printf 'file\0b/x\0%s\0%s\0' 2 "$(printf 'x\n' | sha256sum | cut -c1-64)"
//     printf 'symlink\0b-link\0b/x\0'
//     printf 'file\0b.txt\0%s\0%s\0' 5 "$(h hello)"
//     printf 'file\0bin/a\0%s\0%s\0' 3 "$(h abc)"; } | sha256sum
constexpr const char* kFixtureDigest = "149b48f9d683383e5f7768965145125b961f44250865899f8a18e89fa789a1ce";

void buildFixture(const FixtureTree& t) {
  t.write("tree/b/x", "x\n");
  t.link("tree/b-link", "b/x");
  t.write("tree/b.txt", "hello", 0600);
  t.write("tree/bin/a", "abc", 0755);
  t.mkdir("tree/empty");
}

TEST(BackendTreeSHA256, MatchesTheIndependentlyComputedDigest) {
  FixtureTree t;
  buildFixture(t);
  auto digest = BackendTreeSHA256(t.path("tree"));
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, kFixtureDigest);

  t.mkdir("none");
  EXPECT_EQ(BackendTreeSHA256(t.path("none")).value_or(""), base::sha256Hex(""));
}

TEST(BackendTreeSHA256, ChangesWithContentNamesAndLinksOnly) {
  struct Case {
    std::string label;
    std::function<void(const FixtureTree&)> change;
    bool changes;
  } cases[] = {
      {"one byte", [](const FixtureTree& t) { t.write("tree/bin/a", "abd", 0755); }, true},
      {"size", [](const FixtureTree& t) { t.write("tree/bin/a", "abcd", 0755); }, true},
      {"link text",
       [](const FixtureTree& t) {
         fs::remove(t.path("tree/b-link"));
         t.link("tree/b-link", "./b/x");
       },
       true},
      {"added file", [](const FixtureTree& t) { t.write("tree/empty/new", ""); }, true},
      {"removed file", [](const FixtureTree& t) { fs::remove(t.path("tree/b.txt")); }, true},
      {"renamed file", [](const FixtureTree& t) { fs::rename(t.path("tree/b.txt"), t.path("tree/c.txt")); },
       true},
      {"added link", [](const FixtureTree& t) { t.link("tree/l", "nowhere"); }, true},
      {"empty folder", [](const FixtureTree& t) { t.mkdir("tree/empty/deeper"); }, false},
      {"mode", [](const FixtureTree& t) { ::chmod(t.path("tree/bin/a").c_str(), 0700); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree t;
    buildFixture(t);
    c.change(t);
    auto digest = BackendTreeSHA256(t.path("tree"));
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest != kFixtureDigest, c.changes);
  }
}

TEST(BackendTreeSHA256, RefusesSpecialEntriesAndReportsWalkFailures) {
  FixtureTree t;
  buildFixture(t);
  ASSERT_EQ(::mkfifo(t.path("tree/b/pipe").c_str(), 0600), 0);
  auto digest = BackendTreeSHA256(t.path("tree"));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "unsupported backend tree entry \"b/pipe\"");

  digest = BackendTreeSHA256(t.path("missing"));
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error().isNotExist()) << digest.error().text();
}

TEST(VerifyBackendTree, ComparesIgnoringLetterCase) {
  FixtureTree t;
  buildFixture(t);
  std::string upper = kFixtureDigest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(verifyBackendTree(t.path("tree"), upper));
  auto st = verifyBackendTree(t.path("tree"), "ABC");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), std::string("checksum mismatch: expected ABC, got ") + kFixtureDigest);
  st = verifyBackendTree(t.path("missing"), kFixtureDigest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isNotExist());
}

}  // namespace
}  // namespace tovrel::provider
