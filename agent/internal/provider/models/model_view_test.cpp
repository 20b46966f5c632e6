/*
 * Checks how catalog entries and found model files become rows, and how slugs are made from names.
 * Hand-made catalogs, hosts and file lists go into the view functions, and the results are
 * compared field by field or as whole JSON text, which also fixes the field order and the omitted
 * fields. Only the partial downloads are real files, written into a temporary fixture tree; the
 * paths of the found files need not exist, since the tests set name and size themselves.
 */
#include "agent/internal/provider/models/model_view.h"

#include <gtest/gtest.h>

#include "agent/internal/base/json.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

constexpr int64_t kGiB = int64_t{1} << 30;

// Both platforms name the same os and architecture, so the row counts below also show that a model
// with several matching platforms gives a single row. The artifact size is the same 5000 bytes for
// each model, which leaves the memory figures as the only thing that sets fit apart.
CatalogModelSpec model(std::string key, int64_t minimum, int64_t recommended, std::string os = "linux") {
  CatalogModelSpec m;
  m.Key = key;
  m.DisplayName = "Model " + key;
  m.Publisher = "Tovrel Labs";
  m.Summary = "Summary of " + key;
  m.PersonalSlug = "slug_" + key;
  m.MaximumContextSize = 32768;
  m.MinimumMemoryBytes = minimum;
  m.RecommendedMemoryBytes = recommended;
  m.Artifact.Filename = key + ".gguf";
  m.Artifact.SizeBytes = 5000;
  m.License = {"Apache-2.0", "https://licenses.example/apache", true, false};
  m.Platforms = {{os, "amd64", "vulkan", "vulkan"}, {os, "amd64", "cpu", "cpu"}};
  return m;
}

HardwareInfo linuxHost(std::vector<int64_t> cards) {
  HardwareInfo hw{"linux", "amd64", {}};
  for (int64_t vram : cards) {
    GPUDevice card;
    card.Vendor = "amd";
    card.VRAMBytes = vram;
    hw.GPUs.push_back(card);
  }
  return hw;
}

// The 16 GiB card is stretched by a sixteenth, 16 + 1 = 17 GiB, so a recommended 17 GiB is "good"
// and one byte more is "slow"; the 4 GiB card beside it is not added, or both would be good. On a
// 32 GiB host a minimum of 31 GiB gives "no": a model may not need nearly the whole memory.
TEST(ModelViewTest, FitAndRecommendation) {
  const struct {
    const char* name;
    std::vector<int64_t> cards;
    int64_t hostMemory;
    std::vector<CatalogModelSpec> models;
    std::vector<std::string> fits;
    int recommended;  // row index, -1 for none
  } cases[] = {
      {"8 GiB card, 16 GiB host",
       {8 * kGiB},
       16 * kGiB,
       {model("a", 4 * kGiB, 6 * kGiB), model("b", 13 * kGiB, 15 * kGiB), model("c", 19 * kGiB, 21 * kGiB)},
       {"good", "slow", "no"},
       0},
      {"a sixteenth of headroom, equality included",
       {4 * kGiB, 16 * kGiB},
       0,
       {model("a", 10 * kGiB, 17 * kGiB), model("b", 10 * kGiB, 17 * kGiB + 1)},
       {"good", "slow"},
       0},
      {"largest good row wins, the earlier on a tie",
       {24 * kGiB},
       64 * kGiB,
       {model("a", kGiB, 2 * kGiB), model("b", 7 * kGiB, 9 * kGiB), model("c", 7 * kGiB, 9 * kGiB)},
       {"good", "good", "good"},
       1},
      {"without a card: the smallest slow row",
       {},
       32 * kGiB,
       {model("a", 20 * kGiB, 22 * kGiB), model("b", 7 * kGiB, 9 * kGiB), model("c", 13 * kGiB, 15 * kGiB),
        model("d", 4 * kGiB, 9 * kGiB), model("e", 31 * kGiB, 32 * kGiB)},
       {"slow", "slow", "slow", "slow", "no"},
       1},
      {"unknown host memory never says no", {}, 0, {model("a", 200 * kGiB, 300 * kGiB)}, {"slow"}, 0},
      {"only rows that do not fit", {kGiB}, 8 * kGiB, {model("a", 7 * kGiB, 9 * kGiB)}, {"no"}, -1},
  };
  FixtureTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelCatalog catalog{1, 1, c.models};
    // No case writes to the tree and the file list is empty, so the rows differ by memory alone.
    auto rows = catalogModelViews(catalog, {}, tree.root(), linuxHost(c.cards), {c.hostMemory, 0});
    ASSERT_EQ(rows.size(), c.fits.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].Key);
      EXPECT_EQ(rows[i].Fit, c.fits[i]);
      // An expected index of -1 matches no row, so each row must then be unmarked. Without a card
      // the smallest recommended memory wins: "b" and "d" both have 9 GiB and the earlier "b" is
      // taken, although "d" has the lower minimum.
      EXPECT_EQ(rows[i].Recommended, static_cast<int>(i) == c.recommended);
    }
  }
}

TEST(ModelViewTest, CatalogRowsWithTheirDownloadState) {
  FixtureTree tree;
  const std::string state = tree.mkdir("state");
  ModelCatalog catalog{1,
                       1,
                       {model("installed", kGiB, 2 * kGiB), model("partial", kGiB, 2 * kGiB),
                        model("overgrown", kGiB, 2 * kGiB), model("mac-only", kGiB, 2 * kGiB, "darwin"),
                        model("fresh", kGiB, 2 * kGiB)}};
  tree.write("state/models/partial.gguf.part", std::string(1000, 'x'));
  // Longer than the 5000 bytes of the finished artifact, so the row has to report 5000 and
  // progress cannot pass 100 percent.
  tree.write("state/models/overgrown.gguf.part", std::string(6000, 'x'));
  tree.mkdir("state/models/fresh.gguf.part");  // not a regular file: nothing downloaded
  const std::vector<LocalModel> files = {
      {"/m/other/INSTALLED.GGUF", 4999},  // same name, other size: not this model
      {"/m/INSTALLED.GGUF", 5000},
      {"/m/mac-only.gguf", 5000},
  };
  auto rows = catalogModelViews(catalog, files, state, linuxHost({}), {});
  // Five models give four rows, because "mac-only" has no platform for a Linux host.
  ASSERT_EQ(rows.size(), 4u);
  // The match ignores case, so INSTALLED.GGUF counts as installed.gguf. With no card and unknown
  // host memory the fit is "slow"; the rows tie on memory, so this first one is recommended.
  EXPECT_EQ(
      base::json::dump(rows[0].toJson()),
      R"({"key":"installed","display_name":"Model installed","size_bytes":5000,"selected":false,)"
      R"("listed":true,"installed":true,"publisher":"Tovrel Labs","summary":"Summary of installed",)"
      R"("personal_slug":"slug_installed","memory_bytes":2147483648,"fit":"slow","recommended":true,)"
      R"("license":"Apache-2.0","license_url":"https://licenses.example/apache","max_context_size":32768})");
  EXPECT_EQ(rows[1].Key, "partial");
  EXPECT_FALSE(rows[1].Installed);
  EXPECT_EQ(rows[1].DownloadedBytes, 1000);
  EXPECT_EQ(rows[2].DownloadedBytes, 5000);
  EXPECT_EQ(rows[3].Key, "fresh");
  EXPECT_EQ(rows[3].DownloadedBytes, 0);
  EXPECT_EQ(catalogModelFile(files, catalog.Models[0]), files[1]);
  EXPECT_FALSE(catalogModelFile(files, catalog.Models[1]));

  // Files claimed by a catalog artifact are no unlisted rows, even when that model has no row
  // on this host.
  auto others = otherModelViews(catalog, files);
  // Of the three files, two have both the name and the size of an artifact; the 4999-byte one
  // fails on size and stays unlisted.
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].DisplayName, "INSTALLED");
  EXPECT_EQ(others[0].SizeBytes, 4999);
}

TEST(ModelViewTest, UnlistedRows) {
  ModelCatalog catalog{1, 1, {model("listed", kGiB, 2 * kGiB)}};
  const std::vector<LocalModel> files = {
      {"/m/a/zeta.gguf", 10}, {"/m/b/Alpha 2.Q4_K_M.gguf", 30}, {"/m/c/alpha 2.Q4_K_M.gguf", 40},
      {"/m/d/beta.gguf", 20}, {"/m/listed.gguf", 5000},
  };
  auto rows = otherModelViews(catalog, files);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.DisplayName);
  // By lower-cased name, equal names keeping the found order.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha 2.Q4_K_M", "alpha 2.Q4_K_M", "beta", "zeta"}));
  // The key comes from the full path, so files with equal names in different folders stay apart.
  // Fit, memory and license are absent because no catalog entry supplies them.
  EXPECT_EQ(base::json::dump(rows[0].toJson()),
            R"({"key":")" + localModelKey("/m/b/Alpha 2.Q4_K_M.gguf") +
                R"(","display_name":"Alpha 2.Q4_K_M","size_bytes":30,"selected":false,"listed":false,)"
                R"("installed":true,"personal_slug":"alpha_2_q4_k_m"})");
}

// The string literals are split after a hex escape because a following "c" or "e" would be read as
// another hex digit. An unbroken run stops at 40 characters; the 41st is reached only when a
// separator and its letter are added together, 39 + 2.
TEST(ModelViewTest, SuggestedPersonalSlug) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"Llama 3.1 8B Instruct", "llama_3_1_8b_instruct"},
      {"3B-Model", "b_model"},
      {"???", "local"},
      {"", "local"},
      {"123", "local"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n_code"},  // Ünïcode
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // the Kelvin sign lower-cases to k
      {"  --Qwen__3--  ", "qwen_3"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      // A separator and a character together at 39 give 41.
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklm-nopq", "abcdefghijklmnopqrstuvwxyzabcdefghijklm_n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = suggestedPersonalSlug(c.name);
    EXPECT_EQ(slug, c.want);
    // A suggestion must also pass the validator, so the two sets of rules cannot drift apart
    // unnoticed.
    EXPECT_TRUE(validPersonalSlug(slug));
  }
}

}  // namespace
}  // namespace tovrel::provider
