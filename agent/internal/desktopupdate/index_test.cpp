#include "agent/internal/desktopupdate/index.h"

#include <gtest/gtest.h>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"

namespace tovrel::desktopupdate {
namespace {

using namespace std::chrono_literals;

// Sat, 14 Nov 2026 10:00:00 UTC
const std::chrono::sys_seconds kNowSeconds{std::chrono::seconds(1794650400)};
const SystemTime kNow = kNowSeconds;

TEST(ReleaseDateTest, Forms) {
  EXPECT_EQ(parseReleaseDate("Sat, 14 Nov 2026 10:00:00 +0000"), kNowSeconds);
  EXPECT_EQ(parseReleaseDate("Sat, 14 Nov 2026 10:00:00 UTC"), kNowSeconds);
  EXPECT_EQ(parseReleaseDate("Sat, 14 Nov 2026 10:00:00 GMT"), kNowSeconds);
  EXPECT_EQ(parseReleaseDate("Sat, 14 Nov 2026 12:30:00 +0230"), kNowSeconds);
  EXPECT_EQ(parseReleaseDate("Sat, 14 Nov 2026 08:00:00 -0200"), kNowSeconds);
  // Years far from now read without overflow (and fail the date rules, not the reading).
  EXPECT_TRUE(parseReleaseDate("Fri, 31 Dec 9999 23:59:59 UTC"));
  EXPECT_TRUE(parseReleaseDate("Mon, 01 Jan 0000 00:00:00 UTC"));
  for (const char* bad :
       {"", "14 Nov 2026 10:00:00 UTC", "Sat, 14 Nov 2026 10:00:00", "Sat, 31 Nov 2026 10:00:00 UTC",
        "Sat, 14 Nov 2026 24:00:00 UTC", "Sat, 14 Nov 2026 10:00:00 CET", "Sat, 4 Nov 2026 10:00:00 UTC",
        "Sat, 14 Nov 2026 10:00:00 +000", "Sat, 14 Nov 2026 10:00:00 UTC ", "2026-11-14T10:00:00Z",
        "Sat, 14 nov 2026 10:00:00 UTC"})
    EXPECT_FALSE(parseReleaseDate(bad)) << bad;
}

TEST(FieldsTest, Rules) {
  auto ok = fields("\n Package: tovrel-provider\nDescription: first\n  second line \n\tthird\nKey:value  \n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["Package"], "tovrel-provider");
  EXPECT_EQ((*ok)["Description"], "first\nsecond line\nthird");
  EXPECT_EQ((*ok)["Key"], "value");

  auto spaced = fields("Package : tovrel-provider");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->count("Package"), 0u);
  EXPECT_EQ(spaced->count("Package "), 1u);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Package: x\nno colon", "invalid package list"},
      {"Package: x\n: empty key", "invalid package list"},
      {"Package: x\n\nVersion: 1", "invalid package list"},
      {"Package: x\nPackage: y", "duplicate package field"},
      {"", "invalid package list"},
  };
  for (const auto& c : cases) {
    auto r = fields(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << base::quote(c.text);
  }
  // White space before the first field is trimmed away, so an indented first line is a field.
  auto indented = fields(" \n\tPackage: x\n continued");
  ASSERT_TRUE(indented);
  EXPECT_EQ((*indented)["Package"], "x\ncontinued");
}

std::string stanza(const std::string& version, const std::string& extra = "",
                   const std::string& name = "tovrel-provider", const std::string& arch = "amd64") {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
         "\nFilename: pool/main/t/tovrel-provider/tovrel-provider_" + version +
         "_amd64.deb\nSize: 1000\nSHA256: " + std::string(64, 'a') + "\n" + extra;
}

struct Release {
  std::string origin = "Origin: Tovrel\n";
  std::string suite = "Suite: stable\n";
  std::string arch = "Architectures: amd64\n";
  std::string date = "Date: Sat, 14 Nov 2026 10:00:00 UTC\n";
  std::string validUntil = "Valid-Until: Sat, 21 Nov 2026 10:00:00 UTC\n";
  std::string hashLines;  // empty: the correct line for the package list
  std::string text(std::string_view packages) const {
    std::string lines = hashLines.empty()
                            ? " " + base::sha256Hex(packages) + " " + std::to_string(packages.size()) +
                                  " main/binary-amd64/Packages\n"
                            : hashLines;
    return origin + suite + arch + date + validUntil + "SHA256:\n" + lines;
  }
};

struct IndexCase {
  const char* name;
  Release release;
  std::string packages;
  std::string error;         // empty: succeeds
  std::string version = "";  // the chosen version when it succeeds
  int64_t size = 1000;
  SystemTime now = kNow;
};

TEST(VerifyIndexTest, Table) {
  const std::string one = stanza("0.12.0");
  const std::string good = base::sha256Hex(one);
  auto hashLine = [](const std::string& digest, size_t size,
                     const std::string& path = "main/binary-amd64/Packages") {
    return " " + digest + " " + std::to_string(size) + " " + path + "\n";
  };
  auto withDate = [](std::string date, std::string until) {
    Release r;
    r.date = "Date: " + date + "\n";
    r.validUntil = "Valid-Until: " + until + "\n";
    return r;
  };
  Release untrimmedKey;
  untrimmedKey.origin = "Origin : Tovrel\n";
  Release twoArchs;
  twoArchs.arch = "Architectures: amd64 i386\n";
  Release testing;
  testing.suite = "Suite: testing\n";
  Release noSuite;
  noSuite.suite = "";
  Release indentedFirst;
  indentedFirst.origin = "\t Origin: Tovrel\n";
  Release emptyLine;
  emptyLine.arch = "Architectures: amd64\n\n";
  Release duplicate;
  duplicate.suite = "Suite: stable\nSuite: stable\n";
  Release noDate;
  noDate.date = "";
  Release badDate = withDate("14 Nov 2026", "Sat, 21 Nov 2026 10:00:00 UTC");
  Release dayAhead = withDate("Sun, 15 Nov 2026 10:00:00 UTC", "Mon, 16 Nov 2026 10:00:00 UTC");
  Release dayAheadPlus = withDate("Sun, 15 Nov 2026 10:00:01 +0000", "Mon, 16 Nov 2026 10:00:00 UTC");
  Release untilNow = withDate("Fri, 13 Nov 2026 10:00:00 UTC", "Sat, 14 Nov 2026 10:00:00 UTC");
  Release untilJustAfter = withDate("Fri, 13 Nov 2026 10:00:00 UTC", "Sat, 14 Nov 2026 10:00:01 UTC");
  Release untilBeforeDate = withDate("Sat, 14 Nov 2026 11:00:00 UTC", "Sat, 14 Nov 2026 10:30:00 UTC");
  Release validity31 = withDate("Sat, 14 Nov 2026 09:00:00 UTC", "Mon, 15 Dec 2026 09:00:00 UTC");
  Release validity31Plus = withDate("Sat, 14 Nov 2026 09:00:00 UTC", "Mon, 15 Dec 2026 09:00:01 UTC");
  Release upperHash;
  upperHash.hashLines = hashLine(base::toUpperASCII(good), one.size());
  Release wrongSize;
  wrongSize.hashLines = hashLine(good, one.size() + 1);
  Release wrongPath;
  wrongPath.hashLines = hashLine(good, one.size(), "main/binary-i386/Packages") +
                        hashLine(good, one.size(), "/main/binary-amd64/Packages");
  Release otherLinesPassedOver;
  otherLinesPassedOver.hashLines = " junk\n" + hashLine(good, one.size(), "main/binary-i386/Packages") +
                                   hashLine(good, one.size()) + " a b c d main/binary-amd64/Packages\n";
  Release dupGoodFirst;
  dupGoodFirst.hashLines = hashLine(good, one.size()) + hashLine(good, one.size());
  Release dupBadFirst;
  dupBadFirst.hashLines = hashLine(std::string(64, '0'), one.size()) + hashLine(good, one.size());

  const std::string expired(kExpiredText), foreign(kForeignRepositoryText), details(kInvalidDetailsText);
  std::vector<IndexCase> cases = {
      {"valid", {}, one, "", "0.12.0"},
      {"untrimmed key", untrimmedKey, one, foreign},
      {"indented first field", indentedFirst, one, "", "0.12.0"},
      {"empty line in the release", emptyLine, one, "invalid package list"},
      {"duplicate release field", duplicate, one, "duplicate package field"},
      {"two architectures", twoArchs, one, foreign},
      {"suite testing", testing, one, foreign},
      {"suite missing", noSuite, one, foreign},
      {"date missing", noDate, one, expired},
      {"date unreadable", badDate, one, expired},
      {"date exactly a day ahead", dayAhead, one, "", "0.12.0"},
      {"date a day and a second ahead", dayAheadPlus, one, expired},
      {"valid until now", untilNow, one, expired},
      {"valid until a second after now", untilJustAfter, one, "", "0.12.0"},
      {"valid until before the date", untilBeforeDate, one, expired},
      {"valid for 31 days exactly", validity31, one, "", "0.12.0"},
      {"valid for 31 days and a second", validity31Plus, one, expired},
      {"upper-case release digest", upperHash, one, std::string(kIndexDamagedText)},
      {"wrong list size", wrongSize, one, std::string(kIndexDamagedText)},
      {"no exact path", wrongPath, one, "the release has no package hash"},
      {"other lines passed over", otherLinesPassedOver, one, "", "0.12.0"},
      {"duplicate hash, first right", dupGoodFirst, one, "duplicate package hash"},
      {"duplicate hash, first wrong", dupBadFirst, one, std::string(kIndexDamagedText)},
      {"first of equal versions",
       {},
       one + "\n" + stanza("0.12.0").replace(stanza("0.12.0").find("Size: 1000"), 10, "Size: 2000"),
       "",
       "0.12.0",
       1000},
      {"later newer wins",
       {},
       stanza("0.11.0") + "\n" + stanza("0.13.0") + "\n" + stanza("0.12.5"),
       "",
       "0.13.0"},
      {"other architecture passed over",
       {},
       stanza("9.0.0", "", "tovrel-provider", "i386") + "\n" + one,
       "",
       "0.12.0"},
      {"other package with bad fields passed over",
       {},
       "Package: other\nArchitecture: amd64\nVersion: x\nSize: -1\n\n" + one,
       "",
       "0.12.0"},
      {"unparsable other stanza fails", {}, "Package: other\nbroken\n\n" + one, "invalid package list"},
      {"no candidate", {}, "Package: other\nArchitecture: amd64\n", std::string(kNoPackageText)},
      {"empty list", {}, "", std::string(kNoPackageText)},
      {"wrong filename",
       {},
       one + "\n" + stanza("0.13.0").replace(stanza("0.13.0").find("pool/main/t/"), 12, "pool/main/x/"),
       details},
      {"filename of another version",
       {},
       std::string(one).replace(one.find("_0.12.0_"), 8, "_0.12.1_"),
       details},
      {"size zero", {}, std::string(one).replace(one.find("Size: 1000"), 10, "Size: 0"), details},
      {"size over 128 MiB",
       {},
       std::string(one).replace(one.find("Size: 1000"), 10, "Size: 134217729"),
       details},
      {"size 128 MiB",
       {},
       std::string(one).replace(one.find("Size: 1000"), 10, "Size: 134217728"),
       "",
       "0.12.0",
       134217728},
      {"bad version", {}, stanza("0.12"), details},
      {"short digest",
       {},
       std::string(one).replace(one.find(std::string(64, 'a')), 64, std::string(62, 'a')),
       details},
      {"upper-case package digest",
       {},
       std::string(one).replace(one.find(std::string(64, 'a')), 64, std::string(64, 'A')),
       "",
       "0.12.0"},
      {"space line joins stanzas", {}, one + " \n" + stanza("0.13.0"), "duplicate package field"},
      {"three empty lines", {}, one + "\n\n\n" + stanza("0.13.0"), "", "0.13.0"},
      {"four empty lines", {}, one + "\n\n\n\n" + stanza("0.13.0"), "", "0.13.0"},
      {"list too large", {}, std::string(kMaxIndexBytes + 1, '\n'), "update index is too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.release.text(c.packages);
    auto r = VerifyIndex(text, c.packages, c.now);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Version, c.version);
      EXPECT_EQ(r->Filename, packageFilename(c.version));
      EXPECT_EQ(r->Size, c.size);
      EXPECT_EQ(r->SHA256, std::string(64, 'a'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(VerifyIndexTest, ReleaseTextTooLarge) {
  auto r = VerifyIndex(std::string(kMaxIndexBytes + 1, 'a'), "", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update index is too large");
}

}  // namespace
}  // namespace tovrel::desktopupdate
