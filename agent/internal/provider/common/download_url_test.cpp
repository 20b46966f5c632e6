/*
 * Runs a table of addresses through the download rule and compares the error text, with an empty
 * text standing for acceptance. The table also fixes which of the two messages wins.
 */
#include "agent/internal/provider/common/download_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::provider {
namespace {

TEST(ValidateDownloadURLTest, HTTPSOrLoopbackHTTP) {
  const std::string absolute = "URL must be absolute";
  const std::string https = "URL must use HTTPS; HTTP is allowed only for loopback tests";
  struct Case {
    const char* url;
    std::string want;
  };
  const Case cases[] = {
      {"https://github.com/a/b.tar.gz", ""},
      {"HTTPS://example.com/x", ""},
      {"https://user@example.com:8443/x?y=1", ""},
      {"http://localhost/x", ""},
      {"http://localhost:8080/x", ""},
      {"http://127.0.0.1:9/x", ""},
      {"http://127.255.3.4/x", ""},
      {"http://[::1]:80/x", ""},
      {"http://example.com/x", https},
      {"http://10.0.0.1/x", https},
      {"http://localhost.example.com/x", https},
      {"http://127.0.0.1.nip.io/x", https},
      {"http://LOCALHOST/x", https},
      {"http://[::2]/x", https},
      {"ftp://127.0.0.1/x", https},
      {"file://host/etc/passwd", https},
      {"//example.com/x", https},
      {"file:///etc/passwd", absolute},
      {"/relative/path", absolute},
      {"", absolute},
      {"https://", absolute},
      {"http://bad host/x", absolute},
      {"https://[::1/x", absolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = validateDownloadURL(c.url);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tovrel::provider
