#include "agent/internal/provider/models/catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/placeholder_digest.h"
#include "agent/internal/testing/pinned_url.h"

namespace tovrel::embedded {
extern const std::string_view model_catalog_json;
}

namespace tovrel::provider {
namespace {

using base::json::Json;

// One model with one platform: the smallest catalog that passes validation.
const char* const kTinyCatalog = R"({
  "schema_version": 1,
  "revision": 7,
  "models": [
    {
      "key": "tiny-1b",
      "display_name": "Tiny 1B",
      "publisher": "Tovrel Labs",
      "summary": "Small.",
      "personal_slug": "tiny_1b",
      "service": "llm",
      "family": "tiny",
      "quantization": "Q4_0",
      "default_context_size": 2048,
      "maximum_context_size": 4096,
      "minimum_memory_bytes": 2000,
      "recommended_memory_bytes": 3000,
      "artifact": {
        "filename": "tiny.gguf",
        "sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
        "size_bytes": 1000,
        "distribution": "direct_download",
        "download_urls": ["https://models.example/tiny.gguf"]
      },
      "runtime": {"engine": "llama.cpp", "runtime_version": "b10069", "backend_manifest": "llama.cpp-b10069"},
      "license": {"spdx_id": "MIT", "url": "https://licenses.example/mit", "redistribution_ok": true,
                  "acceptance_required": false},
      "platforms": [{"os": "linux", "architecture": "amd64", "accelerator": "cpu", "backend_variant": "cpu"}]
    }
  ]
})";

std::string errorOf(const base::Result<ModelCatalog>& r) { return r ? std::string() : r.error().text(); }

TEST(ModelCatalogTest, DecodesEveryField) {
  auto catalog = DecodeModelCatalog(kTinyCatalog);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->SchemaVersion, 1);
  EXPECT_EQ(catalog->Revision, 7u);
  ASSERT_EQ(catalog->Models.size(), 1u);
  const CatalogModelSpec& m = catalog->Models[0];
  EXPECT_EQ(m.Key, "tiny-1b");
  EXPECT_EQ(m.PersonalSlug, "tiny_1b");
  EXPECT_EQ(m.MaximumContextSize, 4096);
  EXPECT_EQ(m.RecommendedMemoryBytes, 3000);
  EXPECT_EQ(m.Artifact.DownloadURLs, std::vector<std::string>{"https://models.example/tiny.gguf"});
  EXPECT_EQ(m.Runtime.BackendManifest, "llama.cpp-b10069");
  EXPECT_TRUE(m.License.RedistributionOK);
  ASSERT_EQ(m.Platforms.size(), 1u);
  EXPECT_EQ(m.Platforms[0].BackendVariant, "cpu");
  // Written back, the record decodes to the same value.
  auto again = DecodeModelCatalog(base::json::dump(catalog->toJson()));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *catalog);

  EXPECT_EQ(catalogModel(*catalog, "tiny-1b"), m);
  EXPECT_FALSE(catalogModel(*catalog, "Tiny-1b"));
  EXPECT_FALSE(catalogModel(*catalog, "tiny-1b "));
}

TEST(ModelCatalogTest, TrailingData) {
  const struct {
    const char* name;
    const char* after;
    const char* want;  // "" accepted; a text ending in ": " is a prefix
  } cases[] = {
      {"white space", " \n\t\r\n", ""},
      {"empty object", "\n{}", "decode model catalog: trailing data"},
      {"null", " null", "decode model catalog: trailing data"},
      {"object with members", R"({"a":1})", "decode model catalog trailing data: json: unknown field \"a\""},
      {"number", " 5",
       "decode model catalog trailing data: json: cannot unmarshal number into record of type object"},
      {"stray text", " x", "decode model catalog trailing data: "},
      {"unfinished value", " {", "decode model catalog trailing data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = errorOf(DecodeModelCatalog(std::string(kTinyCatalog) + c.after));
    const std::string want = c.want;
    if (!want.empty() && want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ModelCatalogTest, RefusesUndefinedMembersAtAnyDepth) {
  const char* const pointers[] = {"",
                                  "/models/0",
                                  "/models/0/artifact",
                                  "/models/0/runtime",
                                  "/models/0/license",
                                  "/models/0/platforms/0"};
  for (const char* pointer : pointers) {
    SCOPED_TRACE(pointer);
    Json doc = Json::parse(kTinyCatalog);
    doc[Json::json_pointer(pointer)]["extra"] = true;
    // Trailing data is only looked at once the document itself decoded.
    EXPECT_EQ(errorOf(DecodeModelCatalog(doc.dump() + " {}")),
              "decode model catalog: json: unknown field \"extra\"");
  }
  EXPECT_TRUE(
      errorOf(DecodeModelCatalog(R"({"schema_version": 1, "revision": -1})"))
          .starts_with("decode model catalog: json: cannot unmarshal number -1 into field \"revision\""));
  EXPECT_TRUE(errorOf(DecodeModelCatalog("{")).starts_with("decode model catalog: "));
  EXPECT_TRUE(errorOf(DecodeModelCatalog(R"({"models": {}})")).starts_with("decode model catalog: "));
}

TEST(ModelCatalogTest, Validation) {
  using Edit = std::function<void(Json&)>;
  auto set = [](const char* pointer, Json value) -> Edit {
    return [pointer = std::string(pointer), value](Json& doc) { doc[Json::json_pointer(pointer)] = value; };
  };
  const std::string m = "model \"tiny-1b\" ";
  const std::string sha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const Json platform = {
      {"os", "linux"}, {"architecture", "amd64"}, {"accelerator", "cpu"}, {"backend_variant", "x"}};
  const struct {
    const char* name;
    Edit edit;
    std::string want;  // "" accepted
  } cases[] = {
      {"schema version", set("/schema_version", 2), "unsupported model catalog schema version 2"},
      {"schema version reported first",
       [&](Json& d) {
         d["schema_version"] = 0;
         d["revision"] = 0;
       },
       "unsupported model catalog schema version 0"},
      {"revision zero", set("/revision", 0), "model catalog revision must be positive"},
      {"space inside key", set("/models/0/key", "tiny 1b"), "model 0 has an invalid key"},
      {"key only surrounded by space", set("/models/0/key", " tiny-1b\t"), ""},
      {"key too long", set("/models/0/key", std::string(161, 'k')), "model 0 has an invalid key"},
      {"duplicate key", [](Json& d) { d["models"].push_back(d["models"][0]); },
       "duplicate model key \"tiny-1b\""},
      {"blank display name", set("/models/0/display_name", " \t"), m + "has an invalid display name"},
      {"long display name", set("/models/0/display_name", std::string(161, 'd')),
       m + "has an invalid display name"},
      {"blank publisher", set("/models/0/publisher", ""), m + "has no publisher or summary"},
      {"long summary", set("/models/0/summary", std::string(201, 's')), m + "has no publisher or summary"},
      {"summary at its limit", set("/models/0/summary", std::string(200, 's')), ""},
      {"personal slug", set("/models/0/personal_slug", "Tiny"), m + "has an invalid personal slug"},
      {"upper-case key", set("/models/0/key", "Tiny-1b"),
       "model \"Tiny-1b\" has a key that cannot be a public address"},
      {"local key", set("/models/0/key", "local_tiny"),
       "model \"local_tiny\" has a key that cannot be a public address"},
      {"service", set("/models/0/service", "embedding"),
       m + "has unsupported service \"embedding\" in catalog schema version 1"},
      {"family", set("/models/0/family", "tiny family"), m + "has invalid family or quantization metadata"},
      {"quantization", set("/models/0/quantization", std::string(41, 'q')),
       m + "has invalid family or quantization metadata"},
      {"default context zero", set("/models/0/default_context_size", 0), m + "has invalid context limits"},
      {"maximum below default", set("/models/0/maximum_context_size", 2047),
       m + "has invalid context limits"},
      {"maximum at its limit", set("/models/0/maximum_context_size", 1048576), ""},
      {"maximum past its limit", set("/models/0/maximum_context_size", 1048577),
       m + "has invalid context limits"},
      {"empty artifact", set("/models/0/artifact/size_bytes", 0), m + "has invalid artifact or memory sizes"},
      {"minimum below file", set("/models/0/minimum_memory_bytes", 999),
       m + "has invalid artifact or memory sizes"},
      {"recommended below minimum", set("/models/0/recommended_memory_bytes", 1999),
       m + "has invalid artifact or memory sizes"},
      {"file name with folder", set("/models/0/artifact/filename", "dir/tiny.gguf"),
       m + "has an invalid artifact filename"},
      {"file name with backslash", set("/models/0/artifact/filename", "dir\\tiny.gguf"),
       m + "has an invalid artifact filename"},
      {"partial file name", set("/models/0/artifact/filename", "tiny.gguf.part"),
       m + "has an invalid artifact filename"},
      {"blank file name", set("/models/0/artifact/filename", "  "), m + "has an invalid artifact filename"},
      {"extension in capitals", set("/models/0/artifact/filename", "TINY.GGUF"), ""},
      {"digest in capitals",
       set("/models/0/artifact/sha256", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"),
       m + "has an invalid artifact sha256"},
      {"short digest", set("/models/0/artifact/sha256", sha.substr(2)), m + "has an invalid artifact sha256"},
      {"digest not hex", set("/models/0/artifact/sha256", "zz" + sha.substr(2)),
       m + "has an invalid artifact sha256"},
      {"direct without URL", set("/models/0/artifact/download_urls", Json::array()),
       m + "has no direct download URL"},
      {"external with one URL", set("/models/0/artifact/distribution", "external_download"), ""},
      {"external with two URLs",
       [&](Json& d) {
         d["models"][0]["artifact"]["distribution"] = "external_download";
         d["models"][0]["artifact"]["download_urls"].push_back("https://models.example/b.gguf");
       },
       m + "must have one external download URL"},
      {"unknown distribution", set("/models/0/artifact/distribution", "torrent"),
       m + "has unsupported distribution policy \"torrent\""},
      {"plain http to loopback address",
       set("/models/0/artifact/download_urls/0", "http://127.0.0.1:8080/tiny.gguf"), ""},
      {"plain http to localhost", set("/models/0/artifact/download_urls/0", "http://localhost/tiny.gguf"),
       ""},
      {"plain http elsewhere", set("/models/0/artifact/download_urls/0", "http://models.example/tiny.gguf"),
       m + "has an invalid download URL"},
      {"other scheme", set("/models/0/artifact/download_urls/0", "ftp://models.example/tiny.gguf"),
       m + "has an invalid download URL"},
      {"engine", set("/models/0/runtime/engine", "other"), m + "has an invalid runtime requirement"},
      {"runtime version", set("/models/0/runtime/runtime_version", ""),
       m + "has an invalid runtime requirement"},
      {"licence identifier", set("/models/0/license/spdx_id", "MIT License"),
       m + "has invalid license metadata"},
      {"licence over http", set("/models/0/license/url", "http://licenses.example/mit"),
       m + "has invalid license metadata"},
      {"licence with user", set("/models/0/license/url", "https://me@licenses.example/mit"),
       m + "has invalid license metadata"},
      {"licence without host", set("/models/0/license/url", "https:///mit"),
       m + "has invalid license metadata"},
      {"licence URL with spaces around", set("/models/0/license/url", " https://licenses.example/mit "), ""},
      {"no platforms", set("/models/0/platforms", Json::array()), m + "has no supported platforms"},
      {"blank platform os", set("/models/0/platforms/0/os", ""), m + "has invalid platform metadata"},
      {"long backend variant", set("/models/0/platforms/0/backend_variant", std::string(121, 'v')),
       m + "has invalid platform metadata"},
      {"unsupported architecture", set("/models/0/platforms/0/architecture", "riscv64"),
       m + "has unsupported platform linux/riscv64/cpu"},
      {"any accepted combination",
       set("/models/0/platforms/0", {{"os", "darwin"},
                                     {"architecture", "amd64"},
                                     {"accelerator", "directml"},
                                     {"backend_variant", "z"}}),
       ""},
      {"platform repeated with another variant",
       [&](Json& d) { d["models"][0]["platforms"].push_back(platform); },
       m + "has duplicate platform \"linux/amd64/cpu\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = Json::parse(kTinyCatalog);
    c.edit(doc);
    auto decoded = DecodeModelCatalog(doc.dump());
    EXPECT_EQ(errorOf(decoded), c.want);
    if (!decoded) continue;
    // The catalog keeps what it was given.
    EXPECT_EQ(base::json::Json(decoded->toJson()), doc);
  }
}

TEST(ModelCatalogTest, BuiltInDocument) {
  // The default built-in file, read from the source tree (a build may embed another one).
  std::ifstream in(std::string(TOVREL_SOURCE_DIR) + "/agent/internal/provider/models/catalog.json",
                   std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto catalog = DecodeModelCatalog(text);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->Revision, 4u);
  std::vector<std::string> keys;
  for (const auto& m : catalog->Models) {
    keys.push_back(m.Key);
    EXPECT_EQ(m.Platforms.size(), 8u) << m.Key;
    EXPECT_EQ(m.DefaultContextSize, 8192) << m.Key;
    // Real pins: one address at a fixed revision of its repository, and the file's own digest.
    ASSERT_EQ(m.Artifact.DownloadURLs.size(), 1u) << m.Key;
    const std::string& url = m.Artifact.DownloadURLs.front();
    const base::Status pinned = testing::checkRevisionPinnedURL(url, m.Artifact.Filename);
    EXPECT_TRUE(pinned) << pinned.error().text();
    EXPECT_FALSE(isPlaceholderSHA256(m.Artifact.SHA256)) << m.Key;
    // A Qwen model's licence is the licence file of the same model in its publisher's repository.
    if (m.Publisher == "Alibaba") {
      const std::string repository = base::split(url, "/").at(4);  // "<model>-GGUF"
      ASSERT_TRUE(base::hasSuffix(repository, "-GGUF")) << url;
      EXPECT_EQ(m.License.URL, "https://huggingface.co/Qwen/" + repository.substr(0, repository.size() - 5) +
                                   "/blob/main/LICENSE");
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"qwen3.5-0.8b", "qwen3.5-4b", "qwen3.5-9b", "gpt-oss-20b",
                                            "qwen3.8-27b", "qwen3.6-35b-a3b"}));
  // Pretty-printed with two spaces and a final newline, in the records' own key order.
  EXPECT_EQ(base::json::dumpIndented(catalog->toJson(), 2) + "\n", text);
}

TEST(ModelCatalogTest, RevisionPinnedAddresses) {
  const std::string file = "m.gguf";
  const std::string commit(40, 'a');
  const struct {
    std::string url;
    bool pinned;
  } cases[] = {
      {"https://huggingface.co/org/repo/resolve/" + commit + "/m.gguf", true},
      {"https://huggingface.co/org/repo/resolve/" + commit + "/sub/m.gguf", true},
      {"https://huggingface.co/org/repo/resolve/main/m.gguf", false},
      {"https://huggingface.co/org/repo/resolve/" + commit.substr(1) + "/m.gguf", false},
      {"https://huggingface.co/org/repo/resolve/" + std::string(40, 'A') + "/m.gguf", false},
      {"https://huggingface.co/org/repo/blob/" + commit + "/m.gguf", false},
      {"https://huggingface.co/org/repo/resolve/" + commit + "/other.gguf", false},
      {"https://huggingface.co/org/repo/resolve/" + commit + "/../m.gguf", false},
      {"http://huggingface.co/org/repo/resolve/" + commit + "/m.gguf", false},
      {"https://models.example/org/repo/resolve/" + commit + "/m.gguf", false},
      {"https://huggingface.co/org/repo/resolve/" + commit + "/m.gguf?download=1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(testing::checkRevisionPinnedURL(c.url, file)), c.pinned) << c.url;
  }
}

TEST(ModelCatalogTest, EmbeddedCatalogIsDecodedOnce) {
  const auto& first = EmbeddedModelCatalog();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->Models.empty());
  EXPECT_EQ(&EmbeddedModelCatalog(), &first);
  EXPECT_EQ(*DecodeModelCatalog(embedded::model_catalog_json), *first);
}

}  // namespace
}  // namespace tovrel::provider
