/*
 * Checks the helpers against digests computed independently with sha256Hex and against tables of
 * inputs and wanted texts. The key tests rebuild the exact hashed bytes, so a change of field
 * order, separator or label shows up as a changed key.
 */
#include "agent/internal/provider/common/agent_helpers.h"

#include <gtest/gtest.h>

#include "agent/internal/base/crypto.h"

namespace tovrel::provider {
namespace {

// Accepts exactly 30 characters: the 6 of "local_" and 24 lower-case hex digits. Upper-case digits
// are refused.
bool isLocalKey(const std::string& key) {
  if (key.size() != 6 + 24 || key.rfind("local_", 0) != 0) return false;
  for (char c : key.substr(6)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(AgentHelpersTest, LocalModelKeyIsAStableDigestOfThePath) {
  const std::string key = localModelKey("/home/a/models/qwen.gguf");
  EXPECT_TRUE(isLocalKey(key)) << key;
  // The first 24 hex digits of the full digest stand for its first 12 bytes, so cutting after the
  // encoding gives the same text as cutting before it.
  EXPECT_EQ(key, "local_" + base::sha256Hex("/home/a/models/qwen.gguf").substr(0, 24));
  EXPECT_EQ(key, localModelKey("/home/a/models/qwen.gguf"));
  EXPECT_NE(key, localModelKey("/home/a/models/qwen2.gguf"));
}

TEST(AgentHelpersTest, ConnectorOfferKeyCoversEveryField) {
  const std::vector<std::string> caps = {"chat", "tools"};
  const std::string key = connectorLocalOfferKey(caps, "svc", "http://127.0.0.1:8080/v1", "llama", 4096);
  EXPECT_TRUE(isLocalKey(key)) << key;
  using namespace std::string_literals;
  // The s suffix keeps the whole literal; read as a C string it would end after "svc". An octal
  // digit right after "\0" would be absorbed into the escape, which matters when changing these
  // sample values.
  const std::string joined = "svc\0http://127.0.0.1:8080/v1\0llama\0context=4096\0capabilities=chat,tools"s;
  EXPECT_EQ(key, "local_" + base::sha256Hex(joined).substr(0, 24));

  // The NUL separators keep neighbouring fields from running into each other.
  EXPECT_NE(connectorLocalOfferKey(caps, "svcx", "y", "m", 1),
            connectorLocalOfferKey(caps, "svc", "xy", "m", 1));
  EXPECT_NE(key, connectorLocalOfferKey({"chat"}, "svc", "http://127.0.0.1:8080/v1", "llama", 4096));
  // Only the context size differs, 8192 instead of 4096.
  EXPECT_NE(key, connectorLocalOfferKey(caps, "svc", "http://127.0.0.1:8080/v1", "llama", 8192));
}

// The extension is dropped whatever its case, and a name that is nothing but an extension becomes
// empty.
TEST(AgentHelpersTest, ModelDisplayName) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/m/a.b/qwen.Q4_K_M.gguf", "qwen.Q4_K_M"},
      {"/m/a.b/model", "model"},  // the folder's dot is no extension
      {"/m/.gguf", ""},
      {"relative.GGUF", "relative"},
      {"/m/x.gguf/", "x.gguf"},  // the path's extension is empty after the last slash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(modelDisplayName(c.path), c.want);
  }
}

TEST(AgentHelpersTest, FirstNonEmptyString) {
  EXPECT_EQ(firstNonEmptyString(" \t", "  reason here \n", "later"), "reason here");
  // The braces select the initializer_list overload, while the calls with plain arguments go
  // through the template.
  EXPECT_EQ(firstNonEmptyString({"", "   "}), "");
  // The two bytes are a no-break space in UTF-8, which counts as blank although it is not ASCII.
  EXPECT_EQ(firstNonEmptyString(std::string("\xC2\xA0"), std::string("no reason given")), "no reason given");
}

// The wanted text is empty for each refused URL. An upper-case scheme is accepted, and a port or a
// path before "/internal/" is kept.
TEST(AgentHelpersTest, PairingHTTPOrigin) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"wss://gw.example/internal/provider/connect", "https://gw.example"},
      {"  ws://127.0.0.1:8080/internal/x ", "http://127.0.0.1:8080"},
      {"WSS://gw.example:8443/internal/provider/connect", "https://gw.example:8443"},
      {"https://gw.example/base/", "https://gw.example/base"},
      {"https://gw.example/base/internal/a/internal/b", "https://gw.example/base"},
      {"http://gw.example//", "http://gw.example"},
      {"ftp://gw.example/", ""},
      {"wss://user@gw.example/internal/x", ""},
      {"https://gw.example/?a=1", ""},
      {"https://gw.example/#top", ""},
      {"/internal/provider/connect", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pairingHTTPOrigin(c.url), c.want);
  }
}

}  // namespace
}  // namespace tovrel::provider
