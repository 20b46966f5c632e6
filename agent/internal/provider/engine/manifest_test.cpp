/*
 * Checks the manifest from the embedded text down to the choice of a profile. Small builders make
 * valid builds, cards and profiles, and the table-driven tests then alter one aspect per case and
 * compare the exact error text or the chosen id. Separate tests cover decoding, the order of the
 * checks in reading, the validation rules, id comparison, selection and hardware matching. Each
 * case works on its own values, so the cases do not depend on their order.
 */
#include "agent/internal/provider/engine/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/download_url.h"
#include "agent/internal/provider/common/placeholder_digest.h"
#include "agent/internal/provider/host/hardware.h"

namespace tovrel::provider {
namespace {

// Success becomes an empty string, which lets one table column hold both outcomes: a case with ""
// expects the call to succeed.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

// 64 hex digits decode to 32 bytes, which is all that validation asks of a digest; no archive with
// this digest is needed.
const std::string kHash(64, 'a');

// Every field that validation requires is filled in, so a test that breaks one field knows which
// rule produced the error.
BackendManifestBuild linuxBuild(std::string variant) {
  BackendManifestBuild b;
  b.OS = "linux";
  b.Arch = "amd64";
  b.Variant = std::move(variant);
  b.URL = "https://downloads.example/" + b.Variant + ".tar.gz";
  b.ArchiveFormat = "tar.gz";
  b.ArchiveSHA256 = kHash;
  b.ArchiveBytes = 100;
  b.ExecutablePath = "llama/llama-server";
  b.ExecutableSHA256 = kHash;
  b.TreeSHA256 = kHash;
  return b;
}

GPUDevice card(std::string vendorID, std::string deviceID) {
  GPUDevice g;
  // The name is looked up before vendorID is moved from; in the opposite order the lookup would
  // receive a moved-from string.
  g.Vendor = hardwareVendorName(vendorID);
  g.VendorID = std::move(vendorID);
  g.DeviceID = std::move(deviceID);
  return g;
}

BackendProfile profile(std::string id, std::string variant, std::string accelerator, int64_t priority) {
  // OS and both id lists keep their defaults, so a test must set them itself when it wants a
  // profile tied to a system or a card.
  BackendProfile p;
  p.ID = std::move(id);
  p.Variant = std::move(variant);
  p.Accelerator = std::move(accelerator);
  p.Priority = priority;
  return p;
}

// Runs the text carried in the agent through the same reading and validation as any other
// manifest, so an edit to it that breaks a rule fails here.
TEST(EmbeddedBackendManifestTest, ReadsValidatesAndPicksOneProfilePerLinuxBuild) {
  BackendInstallOptions options;
  options.StateDirectory = "/state";
  options.EmbeddedManifest = EmbeddedBackendManifest();
  auto manifest = readBackendManifest(options);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->Version, "llama.cpp-b10069");

  // Pairs each Linux variant with the profile id that selection must give for it.
  const std::vector<std::pair<std::string, std::string>> linux = {{"sycl", "linux-intel-sycl"},
                                                                  {"rocm", "linux-amd-rocm"},
                                                                  {"vulkan", "linux-gpu-vulkan"},
                                                                  {"cpu", "portable-cpu"}};
  std::vector<std::string> linuxVariants;
  for (const BackendManifestBuild& b : manifest->Builds) {
    EXPECT_TRUE(validateDownloadURL(b.URL)) << b.URL;
    if (b.OS == "linux" && b.Arch == "amd64") linuxVariants.push_back(b.Variant);
  }
  // The vectors are compared whole, so the order of the builds in the manifest is fixed as well as
  // their number.
  ASSERT_EQ(linuxVariants, (std::vector<std::string>{"sycl", "rocm", "vulkan", "cpu"}));

  // The two computers differ only in their cards. Both must get the same profile for each build,
  // whether it is found by a hardware match or by the fallback to all eligible profiles.
  HardwareInfo none{"linux", "amd64", {}};
  HardwareInfo amd{"linux", "amd64", {card("1002", "744c")}};
  for (const auto& [variant, id] : linux) {
    SCOPED_TRACE(variant);
    const BackendManifestBuild* build = nullptr;
    for (const auto& b : manifest->Builds) {
      if (b.OS == "linux" && b.Variant == variant) build = &b;
    }
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(build->ExecutablePath, "llama-b10069/llama-server");
    EXPECT_TRUE(base::hasSuffix(build->URL, ".tar.gz"));
    // The published archive digests are pinned; only sycl's was never published.
    if (variant != "sycl") {
      EXPECT_FALSE(isPlaceholderSHA256(build->ArchiveSHA256));
    }
    EXPECT_EQ(selectBackendProfile(*manifest, *build, "", none).ID, id);
    EXPECT_EQ(selectBackendProfile(*manifest, *build, "", amd).ID, id);
  }
  // Each caller gets its own copy.
  std::string copy = EmbeddedBackendManifest();
  // Overwrites the first character of one copy; the next call must still return text that starts
  // with the opening brace.
  copy[0] = 'x';
  EXPECT_EQ(EmbeddedBackendManifest()[0], '{');
}

TEST(DecodeBackendManifestTest, StrictRecordsFirstValueOnly) {
  // The build here lacks most of its fields and still decodes, because completeness is a matter
  // for validation. The null profiles and the invalid text after the first object must not cause
  // an error either.
  auto m = decodeBackendManifest(
      R"({"version":"v1","builds":[{"os":"linux","extra_archives":[{"url":"u","archive_bytes":5}]}],
          "profiles":null} {"second": true} not json)");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "v1");
  ASSERT_EQ(m->Builds.size(), 1u);
  ASSERT_EQ(m->Builds[0].ExtraArchives.size(), 1u);
  EXPECT_EQ(m->Builds[0].ExtraArchives[0].ArchiveBytes, 5);

  struct Case {
    const char* doc;
    std::string want;
  };
  // The unknown-key cases place the key at the top level, in a build, in an extra archive and in a
  // profile, which shows that strictness reaches each nested record. The message names only the
  // offending key, not the path to it. The remaining cases give a wrong JSON type for a field or
  // for the whole document.
  const Case cases[] = {
      {R"({"version":"v","extra":1})", "decode backend manifest: json: unknown field \"extra\""},
      {R"({"builds":[{"os":"linux","unknown":""}]})",
       "decode backend manifest: json: unknown field \"unknown\""},
      {R"({"builds":[{"extra_archives":[{"url":"u","size":1}]}]})",
       "decode backend manifest: json: unknown field \"size\""},
      {R"({"profiles":[{"id":"p","probe":[]}]})", "decode backend manifest: json: unknown field \"probe\""},
      {R"({"builds":{}})",
       "decode backend manifest: json: cannot unmarshal object into field \"builds\" of type array"},
      {R"({"version":3})",
       "decode backend manifest: json: cannot unmarshal number into field \"version\" of type string"},
      {R"([])", "decode backend manifest: json: cannot unmarshal array into BackendManifest of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(errorOf(decodeBackendManifest(c.doc)), c.want);
  }
  // For cut-off text only the prefix is compared, so the wording of the syntax error itself is
  // left open.
  EXPECT_TRUE(base::hasPrefix(errorOf(decodeBackendManifest("{")), "decode backend manifest: "));
}

TEST(ReadBackendManifestTest, StateDirectoryAndVersionRequired) {
  BackendInstallOptions options;
  // Text that cannot be decoded proves the order of the checks: the error must be about the
  // directory, not about the JSON.
  options.EmbeddedManifest = "not even json";
  EXPECT_EQ(errorOf(readBackendManifest(options)), "state directory is required");
  options.StateDirectory = "/state";
  options.EmbeddedManifest = R"({"version":"","builds":[]})";
  EXPECT_EQ(errorOf(readBackendManifest(options)), "backend manifest version is required");
  // With directory and version present, the error now comes from validation, which shows that
  // reading really runs it.
  options.EmbeddedManifest = R"({"version":"v","builds":[{"os":"linux"}]})";
  EXPECT_EQ(errorOf(readBackendManifest(options)), "backend manifest build is incomplete");
  // Missing lists are accepted, so a manifest with a version and nothing else is valid.
  options.EmbeddedManifest = R"({"version":"v"})";
  EXPECT_TRUE(readBackendManifest(options));
}

TEST(ValidateBackendManifestTest, EachRule) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits the
    // lists it is handed.
    void (*change)(std::vector<BackendManifestBuild>&, std::vector<BackendProfile>&);
    std::string want;
  };
  using Builds = std::vector<BackendManifestBuild>;
  using Profiles = std::vector<BackendProfile>;
  // The size cases sit on both sides of the limit: 4294967296 bytes, which is 4 << 30, pass and
  // one byte more fails. Zero bytes fail at the lower end.
  const Case cases[] = {
      {"valid", [](Builds&, Profiles&) {}, ""},
      {"upper-case digests",
       [](Builds& b, Profiles&) {
         b[0].ArchiveSHA256 = std::string(64, 'F');
         b[0].TreeSHA256 = std::string(64, 'E');
       },
       ""},
      {"largest archive", [](Builds& b, Profiles&) { b[0].ArchiveBytes = int64_t{4294967296}; }, ""},
      {"no builds",
       [](Builds& b, Profiles& p) {
         // The profiles must go as well, since a profile left without builds would fail for its
         // missing variant.
         b.clear();
         p.clear();
       },
       ""},
      {"no os", [](Builds& b, Profiles&) { b[0].OS = ""; }, "backend manifest build is incomplete"},
      {"no executable path", [](Builds& b, Profiles&) { b[1].ExecutablePath = ""; },
       "backend manifest build is incomplete"},
      {"short executable digest", [](Builds& b, Profiles&) { b[0].ExecutableSHA256 = std::string(62, 'a'); },
       "backend manifest build is incomplete"},
      {"tree digest not hex", [](Builds& b, Profiles&) { b[0].TreeSHA256 = std::string(64, 'g'); },
       "backend manifest build is incomplete"},
      {"no url", [](Builds& b, Profiles&) { b[0].URL = ""; },
       "backend manifest build has an incomplete archive"},
      {"zero bytes", [](Builds& b, Profiles&) { b[0].ArchiveBytes = 0; },
       "backend manifest build has an incomplete archive"},
      {"over 4 GiB", [](Builds& b, Profiles&) { b[0].ArchiveBytes = int64_t{4294967297}; },
       "backend manifest build has an incomplete archive"},
      {"upper-case format", [](Builds& b, Profiles&) { b[0].ArchiveFormat = "TAR.GZ"; },
       "backend manifest build has an incomplete archive"},
      {"bad extra archive",
       [](Builds& b, Profiles&) {
         // The first extra archive is valid and only the second has an unsupported format, so the
         // case fails if validation stops after the first extra one.
         b[1].ExtraArchives.push_back({"https://x.example/a.zip", "zip", kHash, 1});
         b[1].ExtraArchives.push_back({"https://x.example/b.zip", "rar", kHash, 1});
       },
       "backend manifest build has an incomplete archive"},
      {"repeated build", [](Builds& b, Profiles&) { b.push_back(b[0]); },
       "duplicate backend manifest build \"linux/amd64/vulkan\""},
      {"same variant on another os",
       [](Builds& b, Profiles&) {
         // Only the system differs, so the key becomes "windows/amd64/vulkan" and does not collide
         // with the first build.
         b.push_back(b[0]);
         b.back().OS = "windows";
       },
       ""},
      {"invalid profile", [](Builds&, Profiles& p) { p[0].Accelerator = "npu"; },
       "backend profile \"vk\" has unsupported accelerator \"npu\""},
      {"repeated profile", [](Builds&, Profiles& p) { p.push_back(p[0]); },
       "duplicate backend profile \"vk\""},
      {"missing variant", [](Builds&, Profiles& p) { p[1].Variant = "Cpu"; },
       "backend profile \"cpu\" references missing variant \"Cpu\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh lists for each case keep one edit from leaking into the next. Build 0 and profile 0
    // are the vulkan ones, build 1 and profile 1 the cpu ones, which the indexes in the table rely
    // on.
    Builds builds = {linuxBuild("vulkan"), linuxBuild("cpu")};
    Profiles profiles = {profile("vk", "vulkan", "vulkan", 50), profile("cpu", "cpu", "cpu", 10)};
    c.change(builds, profiles);
    EXPECT_EQ(errorOf(validateBackendManifest("v", builds, profiles)), c.want);
  }
}

TEST(ContainsHardwareIDTest, LeadingLowerCaseZeroXAndLetterCase) {
  struct Case {
    std::vector<std::string> ids;
    std::string id;
    bool want;
  };
  // The prefix may stand on either side of the comparison, but only in lower case: "0X1002" keeps
  // its prefix as "0x1002" and matches neither way. The last row needs a search beyond the first
  // entry.
  const Case cases[] = {
      {{"0x1002"}, "1002", true},       {{"1002"}, "0x1002", true},  {{"10DE"}, "0x10de", true},
      {{"0X1002"}, "1002", false},      {{"1002"}, "0X1002", false}, {{}, "1002", false},
      {{"8086", "1002"}, "1002", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(containsHardwareID(c.ids, c.id), c.want);
  }
}

TEST(SelectBackendProfileTest, RequestHardwarePriorityAndFallback) {
  const GPUDevice amd = card("1002", "744c");
  const GPUDevice intel = card("8086", "56a0");
  BackendManifest m;
  m.Version = "v";
  m.Builds = {linuxBuild("vulkan"), linuxBuild("cpu"), linuxBuild("sycl")};
  // Profiles are listed so that position and priority disagree: this one comes first in the
  // manifest but has only priority 50.
  BackendProfile amdOnly = profile("vk-amd", "vulkan", "vulkan", 50);
  amdOnly.VendorIDs = {"0x1002"};
  // Needs vendor and device on the same card. The upper-case "744C" must still match the card's
  // "744c".
  BackendProfile amdDevice = profile("vk-amd-7900", "vulkan", "vulkan", 100);
  amdDevice.VendorIDs = {"1002"};
  amdDevice.DeviceIDs = {"744C"};
  // Has by far the highest priority, so any leak through the system filter would change the
  // results of the Linux cases.
  BackendProfile windowsOnly = profile("vk-win", "vulkan", "vulkan", 1000);
  windowsOnly.OS = "windows";
  // Without ids, a vulkan profile fits any computer that has a card, which makes this the only
  // match for the Intel one.
  BackendProfile anyCard = profile("vk-any", "vulkan", "vulkan", 100);
  m.Profiles = {amdOnly,
                amdDevice,
                windowsOnly,
                anyCard,
                profile("cpu-a", "cpu", "cpu", 10),
                profile("cpu-b", "cpu", "cpu", 10)};

  struct Case {
    const char* name;
    std::string variant;
    std::string requested;
    std::vector<GPUDevice> gpus;
    std::string want;
  };
  // With the AMD card, the priorities 50, 100 and 100 match and the earlier 100 wins. With the
  // Intel card only "vk-any" matches. Asking for "vk-amd" on the Intel computer returns it all the
  // same, because a request skips the hardware test, while asking for "vk-win" has no effect on a
  // Linux build.
  const Case cases[] = {
      // Matching device profile and generic one at 100: the first in manifest order wins.
      {"equal priorities keep order", "vulkan", "", {amd}, "vk-amd-7900"},
      {"higher priority wins", "vulkan", "", {intel}, "vk-any"},
      {"request by id", "vulkan", "vk-amd", {intel}, "vk-amd"},
      {"request for another os is not eligible", "vulkan", "vk-win", {intel}, "vk-any"},
      // No card: none matches, so every eligible profile competes.
      {"no match uses all eligible", "vulkan", "", {}, "vk-amd-7900"},
      {"cpu equal priorities", "cpu", "", {}, "cpu-a"},
      {"no eligible profile", "sycl", "", {intel}, "sycl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BackendManifestBuild* build = nullptr;
    for (const auto& b : m.Builds) {
      if (b.Variant == c.variant) build = &b;
    }
    ASSERT_NE(build, nullptr);
    const BackendProfile got =
        selectBackendProfile(m, *build, c.requested, HardwareInfo{"linux", "amd64", c.gpus});
    EXPECT_EQ(got.ID, c.want);
  }
  const BackendProfile plain = selectBackendProfile(m, m.Builds[2], "", HardwareInfo{"linux", "amd64", {}});
  // Compares the whole profile, not just the id: the variant name fills three fields and the rest,
  // including priority 0, stay at their defaults.
  EXPECT_EQ(plain, profile("sycl", "sycl", "sycl", 0));

  // Only vendor 1002 listed, no such card: the eligible profile is still used.
  BackendManifest single = m;
  // With one eligible profile that does not fit the Intel card, the fallback list holds just that
  // profile.
  single.Profiles = {amdOnly};
  EXPECT_EQ(selectBackendProfile(single, m.Builds[0], "", HardwareInfo{"linux", "amd64", {intel}}).ID,
            "vk-amd");
}

TEST(ProfileMatchesHardwareTest, ByIdsOrAccelerator) {
  const std::vector<GPUDevice> cards = {card("8086", "56a0")};
  BackendProfile byVendor = profile("a", "sycl", "sycl", 0);
  byVendor.VendorIDs = {"8086"};
  BackendProfile byDevice = profile("b", "sycl", "sycl", 0);
  // Differs from the card's device "56a0" in the last digit, so the mismatch comes from the id
  // list although the computer has a card.
  byDevice.DeviceIDs = {"56a1"};
  EXPECT_TRUE(profileMatchesHardware("linux", "amd64", cards, byVendor));
  // A profile with ids needs a card to compare with, so an empty card list can never match it.
  EXPECT_FALSE(profileMatchesHardware("linux", "amd64", {}, byVendor));
  EXPECT_FALSE(profileMatchesHardware("linux", "amd64", cards, byDevice));
  EXPECT_TRUE(profileMatchesHardware("linux", "amd64", {}, profile("c", "cpu", "cpu", 0)));
  // Metal depends on the system alone: a card on Linux does not help, and on darwin none is
  // needed.
  EXPECT_FALSE(profileMatchesHardware("linux", "amd64", cards, profile("m", "metal", "metal", 0)));
  EXPECT_TRUE(profileMatchesHardware("darwin", "arm64", {}, profile("m", "metal", "metal", 0)));
  EXPECT_TRUE(profileMatchesHardware("linux", "amd64", cards, profile("v", "vulkan", "vulkan", 0)));
  EXPECT_FALSE(profileMatchesHardware("linux", "amd64", {}, profile("v", "vulkan", "vulkan", 0)));
}

}  // namespace
}  // namespace tovrel::provider
