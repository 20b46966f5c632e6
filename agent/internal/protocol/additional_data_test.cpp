/*
 * Pins the exact bytes of both layouts, so a moved, added or dropped field fails a test.
 */
#include "agent/internal/protocol/additional_data.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::protocol {
namespace {

using namespace std::string_literals;

RunRequest request(std::string model, int64_t deadline, std::string level, std::string variant,
                   std::string manifest, bool probe) {
  RunRequest r;
  r.ModelID = std::move(model);
  r.DeadlineUnixMS = deadline;
  r.SecurityLevel = std::move(level);
  r.ExecutionVariant = std::move(variant);
  r.RuntimeManifestSHA256 = std::move(manifest);
  r.AdmissionProbe = probe;
  r.Kind = "chat";  // not part of either layout
  return r;
}

TEST(RequestAdditionalData, Layout) {
  // The s suffix keeps the NULs inside the literals. They are split before a digit because "\05"
  // would be read as a single octal escape. The last row has empty texts and still shows all six
  // separators.
  struct Case {
    std::string id;
    RunRequest request;
    std::string bytes;
  } cases[] = {
      {"r1", request("m1", 5, "shielded", "native_managed", "", false),
       "r1\0m1\0"s
       "5\0shielded\0native_managed\0\0false"s},
      {"r2", request("m2", -17, "unshielded", "connected_endpoint", "abc", true),
       "r2\0m2\0-17\0unshielded\0connected_endpoint\0abc\0true"s},
      {"", request("", 0, "", "", "", false),
       "\0\0"s
       "0\0\0\0\0false"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RequestAdditionalData(c.id, c.request), c.bytes);
  }
}

TEST(ResponseAdditionalData, Layout) {
  // Deadline, manifest and probe are set here but must not show up in the response bytes.
  const RunRequest r = request("m1", 5, "shielded", "native_managed", "abc", true);
  EXPECT_EQ(ResponseAdditionalData("r1", r, 0),
            "r1\0m1\0shielded\0native_managed\0"s
            "0"s);
  // The largest sequence shows that the number is written as unsigned.
  EXPECT_EQ(ResponseAdditionalData("r1", r, UINT64_MAX),
            "r1\0m1\0shielded\0native_managed\0"s
            "18446744073709551615"s);
}

}  // namespace
}  // namespace tovrel::protocol
