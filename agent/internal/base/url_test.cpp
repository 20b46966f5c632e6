#include "agent/internal/base/url.h"

#include <gtest/gtest.h>

namespace tovrel::base {
namespace {

struct UrlCase {
  std::string in;
  std::string err = "";  // expected error text; the rest is unchecked then
  std::string scheme = "";
  std::string user = "";      // "<none>" when there is no user information
  std::string password = "";  // "<none>" when there is none
  std::string host = "";
  std::string hostname = "";
  std::string port = "";
  std::string path = "";
  std::string rawPath = "";
  std::string rawQuery = "";
  bool forceQuery = false;
  std::string fragment = "";
  std::string opaque = "";
  std::string written = "";  // toString(); empty: same as in
};

constexpr const char* kNone = "<none>";

TEST(UrlTest, ParseAndWriteBack) {
  const UrlCase cases[] = {
      {.in = "http://example.com/v1",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "example.com",
       .hostname = "example.com",
       .path = "/v1"},
      {.in = "HTTP://Example.COM:8080/a%20b?x=1&y=%41#frag",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "Example.COM:8080",
       .hostname = "Example.COM",
       .port = "8080",
       .path = "/a b",
       .rawQuery = "x=1&y=%41",
       .fragment = "frag",
       .written = "http://Example.COM:8080/a%20b?x=1&y=%41#frag"},
      {.in = "http://[::1]:8080/v1",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "[::1]:8080",
       .hostname = "::1",
       .port = "8080",
       .path = "/v1"},
      {.in = "http://[fe80::1%25en0]:80/",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "[fe80::1%en0]:80",
       .hostname = "fe80::1%en0",
       .port = "80",
       .path = "/",
       .written = "http://[fe80::1%25en0]:80/"},
      {.in = "https://user:p%40ss@host:443/",
       .scheme = "https",
       .user = "user",
       .password = "p@ss",
       .host = "host:443",
       .hostname = "host",
       .port = "443",
       .path = "/"},
      {.in = "http://@host/",
       .scheme = "http",
       .user = "",
       .password = kNone,
       .host = "host",
       .hostname = "host",
       .path = "/"},
      {.in = "http://a@b@c/",
       .scheme = "http",
       .user = "a@b",
       .password = kNone,
       .host = "c",
       .hostname = "c",
       .path = "/",
       .written = "http://a%40b@c/"},
      {.in = "http://host:",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "host:",
       .hostname = "host"},
      {.in = "http://x:80:90/",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "x:80:90",
       .hostname = "x:80",
       .port = "90",
       .path = "/"},
      {.in = "http://h%C3%A9/",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "h\xc3\xa9",
       .hostname = "h\xc3\xa9",
       .path = "/"},
      {.in = "//host/path",
       .user = kNone,
       .password = kNone,
       .host = "host",
       .hostname = "host",
       .path = "/path"},
      {.in = "///path", .user = kNone, .password = kNone, .path = "///path"},
      {.in = "http:/path", .scheme = "http", .user = kNone, .password = kNone, .path = "/path"},
      {.in = "file:///etc/hosts", .scheme = "file", .user = kNone, .password = kNone, .path = "/etc/hosts"},
      {.in = "mailto:x@y.example",
       .scheme = "mailto",
       .user = kNone,
       .password = kNone,
       .opaque = "x@y.example"},
      {.in = "http://x/a%2Fb",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "x",
       .hostname = "x",
       .path = "/a/b",
       .rawPath = "/a%2Fb"},
      {.in = "http://x/a b",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "x",
       .hostname = "x",
       .path = "/a b",
       .rawPath = "/a b",
       .written = "http://x/a%20b"},
      {.in = "http://x?",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "x",
       .hostname = "x",
       .forceQuery = true},
      {.in = "http://x/?a?b#f#g",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "x",
       .hostname = "x",
       .path = "/",
       .rawQuery = "a?b",
       .fragment = "f#g",
       .written = "http://x/?a?b#f%23g"},
      {.in = "http://x#a%20b",
       .scheme = "http",
       .user = kNone,
       .password = kNone,
       .host = "x",
       .hostname = "x",
       .fragment = "a b"},
      {.in = "rel/path?q", .user = kNone, .password = kNone, .path = "rel/path", .rawQuery = "q"},
      {.in = "", .user = kNone, .password = kNone},
      {.in = "*", .user = kNone, .password = kNone, .path = "*"},

      {.in = "http://host:x", .err = R"(parse "http://host:x": invalid port ":x" after host)"},
      {.in = "http://[::1]x/", .err = R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {.in = "http://[::1", .err = R"(parse "http://[::1": missing ']' in host)"},
      {.in = "http://a b/", .err = R"(parse "http://a b/": invalid character " " in host name)"},
      {.in = "http://%41/", .err = R"(parse "http://%41/": invalid URL escape "%41")"},
      {.in = "http://x/%zz", .err = R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {.in = "http://x/%", .err = R"(parse "http://x/%": invalid URL escape "%")"},
      {.in = "http://us er@host/", .err = R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {.in = "://x", .err = R"(parse "://x": missing protocol scheme)"},
      {.in = "1http://x", .err = R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {.in = "http://x/\n", .err = R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {.in = "http://x\x7f/", .err = R"(parse "http://x\x7f/": net/url: invalid control character in URL)"},
      {.in = "\x01http://x", .err = R"(parse "\x01http://x": net/url: invalid control character in URL)"},
      {.in = "http://x/#\t", .err = R"(parse "http://x/#\t": net/url: invalid control character in URL)"},
      {.in = "http://x/#%zz", .err = R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseUrl(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    const Url& u = *r;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.hasUser ? u.user : kNone, c.user);
    EXPECT_EQ(u.hasPassword ? u.password : kNone, c.password);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
    EXPECT_EQ(u.forceQuery, c.forceQuery);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.opaque, c.opaque);
    EXPECT_EQ(u.toString(), c.written.empty() ? c.in : c.written);
  }
}

TEST(UrlTest, WritesBuiltUrls) {
  Url u;
  u.scheme = "https";
  u.hasUser = true;
  u.user = "a:b@c";
  u.hasPassword = true;
  u.password = "p/w?";
  u.host = "example.com:8443";
  u.path = "v1/a b?";
  EXPECT_EQ(u.toString(), "https://a%3Ab%40c:p%2Fw%3F@example.com:8443/v1/a%20b%3F");
  Url rel;
  rel.path = "a:b/c";
  EXPECT_EQ(rel.toString(), "./a:b/c");
}

TEST(UrlTest, JoinPath) {
  EXPECT_EQ(joinUrlPath("/v1", "/models"), "/v1/models");
  EXPECT_EQ(joinUrlPath("/v1/", "models"), "/v1/models");
  EXPECT_EQ(joinUrlPath("", "/models"), "/models");
  EXPECT_EQ(joinUrlPath("/v1", ""), "/v1");
}

}  // namespace
}  // namespace tovrel::base
