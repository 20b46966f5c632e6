/*
 * Pins down the rules, messages and stored form of the node configuration. Two valid baseline
 * configs, one per source type, feed the tests: a table case edits a fresh copy and expects either
 * success or one exact message, so a change to a baseline reaches many cases at once. The file
 * tests each get their own temporary folder and drive SaveNodeConfig and LoadNodeConfig, while
 * small helpers read and write the raw bytes, so stored text is checked apart from the loader.
 * Between them they cover rule order, null against empty service lists, strict decoding,
 * replacement of the file and what a refused or failed save leaves behind.
 */
#include "agent/internal/provider/controlproto/node_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/provider/common/agent_helpers.h"

namespace tovrel::provider {
namespace {

// Must pass ValidateNodeConfig as it stands: only the first violated rule is reported, so a second
// fault here would hide the one a case plants. Compute stays empty (automatic), and the
// connected-endpoint fields stay empty because a managed source refuses them.
NodeConfig managedConfig() {
  NodeConfig c;
  c.SchemaVersion = 2;
  c.Revision = 3;
  c.ResourceProfile = "balanced";
  ServiceConfig s;
  s.ID = "svc";
  s.Kind = "llm";
  s.Enabled = true;
  s.Source.Type = "managed_model";
  s.Source.ModelKey = "qwen3-8b";
  s.ShareMode = "network_free";
  s.ContextSize = 8192;
  s.MaxConcurrency = 2;
  c.Services.push_back(s);
  return c;
}

// Starts from the managed baseline and changes just what the other source type needs, so both
// share the same id, revision, context size and concurrency.
NodeConfig connectedConfig() {
  NodeConfig c = managedConfig();
  ServiceConfig& s = c.Services[0];
  // The values follow the member order Type, ModelKey, BaseURL, CredentialRef, BackendModel. All
  // five are strings, so reordering the struct would still compile and silently shift them.
  // ModelKey has to be empty, since a connected source with a model key is refused.
  s.Source = ServiceSource{"connected_endpoint", "", "http://127.0.0.1:8080/v1",
                           "backend_credential_0123456789abcdef0123456789abcdef", "my-model"};
  // These two settings go together with the source type: a connected endpoint may not be shared as
  // "network_free", and it is refused unless the acknowledgement is true.
  s.ShareMode = "owner_only";
  s.UnshieldedAcknowledged = true;
  return c;
}

TEST(ValidateNodeConfigTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<NodeConfig()> make;
    std::string want;  // empty: valid
  };
  // Returns a maker instead of a config, so the edit runs inside the loop on a new baseline and no
  // case sees another's changes. The edit is captured by value because the maker outlives this
  // call's parameter.
  auto managed = [](std::function<void(NodeConfig&)> edit) {
    return [edit] {
      NodeConfig c = managedConfig();
      edit(c);
      return c;
    };
  };
  auto connected = [](std::function<void(NodeConfig&)> edit) {
    return [edit] {
      NodeConfig c = connectedConfig();
      edit(c);
      return c;
    };
  };
  // Limits are tested on both sides, such as slug lengths 64 and 65, context sizes 1048576 and
  // 1048577, and concurrency 64 and 65. The messages are compared whole, so rewording one in the
  // validator means changing it here too.
  const std::vector<Case> cases = {
      {"managed", managed([](NodeConfig&) {}), ""},
      {"connected", connected([](NodeConfig&) {}), ""},
      {"no services", managed([](NodeConfig& c) { c.Services.clear(); }), ""},
      {"schema 1", managed([](NodeConfig& c) { c.SchemaVersion = 1; }),
       "unsupported node config schema version 1"},
      {"revision 0", managed([](NodeConfig& c) { c.Revision = 0; }), "node config revision must be positive"},
      {"profile", managed([](NodeConfig& c) { c.ResourceProfile = "turbo"; }),
       "unsupported resource profile \"turbo\""},
      {"compute cpu", managed([](NodeConfig& c) { c.Compute = "cpu"; }), ""},
      {"compute gpu", managed([](NodeConfig& c) { c.Compute = "gpu"; }),
       "unsupported compute choice \"gpu\""},
      {"two services before their checks", managed([](NodeConfig& c) {
         // The copy is made before the first id is spoiled, leaving "bad/id" and "svc". The first
         // service now breaks its id rule as well, so getting the count message proves that the
         // count is checked before any single service.
         c.Services.push_back(c.Services[0]);
         c.Services[0].ID = "bad/id";
       }),
       "node config has more than 1 services"},
      {"id with slash", managed([](NodeConfig& c) { c.Services[0].ID = "a/b"; }),
       "service 0 has an invalid id"},
      {"id of 65", managed([](NodeConfig& c) { c.Services[0].ID = std::string(65, 'a'); }),
       "service 0 has an invalid id"},
      {"kind", managed([](NodeConfig& c) { c.Services[0].Kind = "ocr"; }),
       "service \"svc\" has unsupported kind \"ocr\" in node config schema version 2"},
      {"slug of 64", managed([](NodeConfig& c) { c.Services[0].PersonalSlug = std::string(64, 'a'); }), ""},
      {"slug of 65", managed([](NodeConfig& c) { c.Services[0].PersonalSlug = std::string(65, 'a'); }),
       "service \"svc\" has an invalid personal slug"},
      {"slug with hyphen", managed([](NodeConfig& c) { c.Services[0].PersonalSlug = "a-b"; }),
       "service \"svc\" has an invalid personal slug"},
      {"share mode", managed([](NodeConfig& c) { c.Services[0].ShareMode = "public"; }),
       "service \"svc\" has unsupported share mode \"public\""},
      {"connected shared with everyone",
       connected([](NodeConfig& c) { c.Services[0].ShareMode = "network_free"; }),
       "service \"svc\" shares a connected server with everyone; only a model run inside Tovrel can be "
       "shared that "
       "way"},
      {"managed acknowledges unshielded",
       managed([](NodeConfig& c) { c.Services[0].UnshieldedAcknowledged = true; }),
       "service \"svc\" acknowledges Unshielded on a managed source"},
      {"managed key", managed([](NodeConfig& c) { c.Services[0].Source.ModelKey = "a b"; }),
       "service \"svc\" has an invalid managed model key"},
      {"managed leftover backend model",
       managed([](NodeConfig& c) { c.Services[0].Source.BackendModel = "m"; }),
       "service \"svc\" has connected-endpoint fields on managed source"},
      {"connected not acknowledged",
       connected([](NodeConfig& c) { c.Services[0].UnshieldedAcknowledged = false; }),
       "service \"svc\" requires explicit Unshielded acknowledgement"},
      {"connected with model key", connected([](NodeConfig& c) { c.Services[0].Source.ModelKey = "k"; }),
       "service \"svc\" has managed model key on connected endpoint source"},
      {"connected without optional fields", connected([](NodeConfig& c) {
         // Both fields are cleared at once and the config must still be valid: a connected
         // endpoint needs neither a credential reference nor a backend model. When present they
         // are checked, as the next two cases show.
         c.Services[0].Source.CredentialRef.clear();
         c.Services[0].Source.BackendModel.clear();
       }),
       ""},
      {"credential ref",
       connected([](NodeConfig& c) { c.Services[0].Source.CredentialRef = "backend_credential/x"; }),
       "service \"svc\" has an invalid credential reference"},
      {"backend model", connected([](NodeConfig& c) { c.Services[0].Source.BackendModel = " m"; }),
       "service \"svc\" has an invalid backend model"},
      {"source type", connected([](NodeConfig& c) { c.Services[0].Source.Type = "remote"; }),
       "service \"svc\" has unsupported source type \"remote\""},
      {"context 1048576", managed([](NodeConfig& c) { c.Services[0].ContextSize = 1048576; }), ""},
      {"context 1048577", managed([](NodeConfig& c) { c.Services[0].ContextSize = 1048577; }),
       "service \"svc\" has an invalid context size"},
      {"concurrency 64", managed([](NodeConfig& c) { c.Services[0].MaxConcurrency = 64; }), ""},
      {"concurrency 65", managed([](NodeConfig& c) { c.Services[0].MaxConcurrency = 65; }),
       "service \"svc\" has an invalid max concurrency"},
      {"concurrency 0", managed([](NodeConfig& c) { c.Services[0].MaxConcurrency = 0; }),
       "service \"svc\" has an invalid max concurrency"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = ValidateNodeConfig(tc.make());
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      // An ASSERT leaves the whole test function, so a case that wrongly validates ends the table
      // here and later cases do not run. It also keeps error() from being read on a success.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), tc.want);
    }
  }
}

// The outer text names the service and the inner text comes from the URL check. The address is
// both https and off loopback, and the complaint about the scheme is the one expected.
TEST(ValidateNodeConfigTest, ConnectedEndpointURLWrapsTheURLRule) {
  NodeConfig c = connectedConfig();
  c.Services[0].Source.BaseURL = "https://example.com/v1";
  auto st = ValidateNodeConfig(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "service \"svc\" has invalid connected endpoint: backend URL must use http");
}

// Both sides are computed, so this fixes which service fields go into the key and in which order,
// not what the key looks like. A change to the key format alone leaves the test passing.
TEST(NodeConfigTest, ServiceOfferKeyIsTheConnectorKeyOfItsFields) {
  const std::vector<std::string> caps = {"chat", "tools"};
  ServiceConfig service;
  service.ID = "svc";
  service.Source.BaseURL = "http://127.0.0.1:8080/v1";
  service.Source.BackendModel = "llama";
  service.ContextSize = 4096;
  EXPECT_EQ(connectorLocalOfferKey(caps, service),
            connectorLocalOfferKey(caps, "svc", "http://127.0.0.1:8080/v1", "llama", 4096));
}

// GoogleTest builds a new fixture object for each test, so dir_ and the files under it are never
// shared between tests.
class NodeConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal. The chosen name is in it only after the call succeeds, which is why dir_ is
    // assigned last.
    char tmpl[] = "/tmp/node-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)base::removeAll(dir_); }

  // Only builds a name inside the test folder; nothing is created.
  std::string path(const std::string& name = "node-config.json") const { return dir_ + "/" + name; }

  // Replaces any earlier content. The stream's destructor flushes and closes the file on return,
  // so a load straight afterwards sees the full text.
  void write(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // A file that cannot be opened gives an empty string, not an error, so a comparison with
  // expected text fails without a separate check.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Hidden names are kept, which matters because SaveNodeConfig's temporary files begin with a
  // dot. The order is whatever the folder yields, so callers compare a single entry or just the
  // count. A folder that cannot be opened gives an empty list.
  static std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(d.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(dir);
    }
    return names;
  }

  std::string dir_;
};

TEST_F(NodeConfigFileTest, SaveWritesIndentedFileWithNewlineAndMode0600) {
  NodeConfig c = connectedConfig();
  c.Compute = "nvidia";
  ASSERT_TRUE(SaveNodeConfig(path(), c).has_value());
  // The exact text fixes key order, two-space indentation and the final newline. It also shows
  // that empty values are not all treated alike: the empty model_key is left out of the source,
  // while the empty personal_slug is written.
  const std::string want = R"({
  "schema_version": 2,
  "revision": 3,
  "resource_profile": "balanced",
  "compute": "nvidia",
  "services": [
    {
      "id": "svc",
      "kind": "llm",
      "enabled": true,
      "source": {
        "type": "connected_endpoint",
        "base_url": "http://127.0.0.1:8080/v1",
        "credential_ref": "backend_credential_0123456789abcdef0123456789abcdef",
        "backend_model": "my-model"
      },
      "personal_slug": "",
      "share_mode": "owner_only",
      "unshielded_acknowledged": true,
      "context_size": 8192,
      "max_concurrency": 2
    }
  ]
}
)";
  EXPECT_EQ(read(path()), want);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the folder means the temporary file was renamed into place and not left beside
  // the result.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"node-config.json"});

  auto loaded = LoadNodeConfig(path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, c);

  // A new save replaces the file rather than writing into it: a link to the old one keeps it.
  ASSERT_EQ(::link(path().c_str(), path("old").c_str()), 0);
  // The revision has to change so that the new text differs from the old; otherwise the last two
  // expectations could not both hold. If the save wrote into the existing file, the hard link
  // would show revision 4 too.
  c.Revision = 4;
  ASSERT_TRUE(SaveNodeConfig(path(), c).has_value());
  EXPECT_EQ(read(path("old")), want);
  EXPECT_NE(read(path()), want);
}

TEST_F(NodeConfigFileTest, SaveCreatesMissingFoldersWithMode0700) {
  const std::string nested = dir_ + "/a/b/node-config.json";
  ASSERT_TRUE(SaveNodeConfig(nested, managedConfig()).has_value());
  // Two levels are missing, and each one is checked, so giving the private mode to the innermost
  // folder alone would fail.
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(NodeConfigFileTest, ServicesKeyKeepsNullOrEmptyList) {
  struct Case {
    const char* name;
    const char* services;  // nullptr: key absent
    const char* written;
  };
  const Case cases[] = {
      {"absent", nullptr, "null"},
      {"null", "null", "null"},
      {"empty list", "[]", "[]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text = R"({"schema_version":2,"revision":1,"resource_profile":"balanced")";
    // An absent key is made by adding nothing, which keeps it distinct from an explicit null.
    if (tc.services) text += std::string(R"(,"services":)") + tc.services;
    text += "}";
    write(path(), text);
    auto loaded = LoadNodeConfig(path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    // All three inputs load as an empty vector, so the vector cannot tell them apart; ServicesNull
    // carries the difference into the save.
    EXPECT_TRUE(loaded->Services.empty());
    ASSERT_TRUE(SaveNodeConfig(path(), *loaded).has_value());
    // The input has no space after the colon and the saved form has one, so a match can only come
    // from the rewritten file. The newline right after the value shows that services is the last
    // key.
    EXPECT_NE(read(path()).find(std::string("\"services\": ") + tc.written + "\n"), std::string::npos)
        << read(path());
  }
}

TEST_F(NodeConfigFileTest, LoadIsStrict) {
  // The text leaves out compute and unshielded_acknowledged and must still load, so those keys are
  // optional on reading.
  const std::string good =
      R"({"schema_version":2,"revision":1,"resource_profile":"balanced","services":[)"
      R"({"id":"svc","kind":"llm","enabled":false,"source":{"type":"managed_model",)"
      R"("model_key":"m"},"personal_slug":"","share_mode":"owner_only","context_size":4096,)"
      R"("max_concurrency":1}]})";
  // Changes the first occurrence only, and the searched text must be present: if find returned
  // npos, replace would throw std::out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: loads
  };
  // Three stages are told apart by their messages: decoding the record, looking for trailing data,
  // and the rules, whose messages carry no decode prefix. Trailing " {}" is a second value, while
  // " }" is not JSON and gets its own message. The last case has two faults and expects the
  // record's error to win.
  const std::vector<Case> cases = {
      {"valid", good, ""},
      {"white space after the object", good + " \n\t\n", ""},
      {"extra top-level key", replace("\"revision\"", "\"extra\":1,\"revision\""),
       "decode node config: json: unknown field \"extra\""},
      {"extra service key", replace("\"kind\"", "\"extra\":1,\"kind\""),
       "decode node config: json: unknown field \"extra\""},
      {"extra source key", replace("\"model_key\"", "\"extra\":1,\"model_key\""),
       "decode node config: json: unknown field \"extra\""},
      {"second value", good + " {}", "decode node config: trailing data"},
      {"wrong type", replace("\"revision\":1", "\"revision\":\"1\""), "decode node config: "},
      {"malformed trailing text", good + " }", "decode node config trailing data: "},
      {"fails a rule", replace("\"revision\":1", "\"revision\":0"), "node config revision must be positive"},
      {"bad record before trailing data", replace("\"revision\"", "\"extra\":1,\"revision\"") + " {}",
       "decode node config: json: unknown field \"extra\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(path(), tc.text);
    auto loaded = LoadNodeConfig(path());
    if (tc.want.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    // A wanted text ending in a space is a prefix, used where the rest is the JSON parser's own
    // wording. Reading back() is valid because empty texts have already taken the continue above.
    if (tc.want.back() == ' ') {
      EXPECT_EQ(loaded.error().text().substr(0, tc.want.size()), tc.want) << loaded.error().text();
    } else {
      EXPECT_EQ(loaded.error().text(), tc.want);
    }
  }
}

TEST_F(NodeConfigFileTest, MissingFileStaysRecognisable) {
  auto loaded = LoadNodeConfig(path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().isNotExist()) << loaded.error().text();
}

TEST_F(NodeConfigFileTest, RefusedSaveLeavesPreviousFileAndNoTemporaryFile) {
  ASSERT_TRUE(SaveNodeConfig(path(), managedConfig()).has_value());
  const std::string before = read(path());

  NodeConfig bad = managedConfig();
  bad.Revision = 0;
  auto st = SaveNodeConfig(path(), bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "node config revision must be positive");
  // A config that breaks a rule must leave the existing file byte for byte as it was.
  EXPECT_EQ(read(path()), before);

  // The config is valid and the path is only spaces, so the message must come from the path check:
  // a blank path counts as missing.
  auto empty = SaveNodeConfig("  ", managedConfig());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "node config path is required");

  // The rename fails when a folder stands at the path; the temporary file goes away.
  const std::string blocked = path("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  write(blocked + "/keep", "x");
  auto failed = SaveNodeConfig(blocked, managedConfig());
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 is a starts-with test; what follows the prefix describes the failure and
  // is not pinned.
  EXPECT_EQ(failed.error().text().rfind("install node config: ", 0), 0u) << failed.error().text();
  EXPECT_EQ(entries(dir_).size(), 2u);  // node-config.json and the folder, nothing else
}

}  // namespace
}  // namespace tovrel::provider
