/*
 * Pins the exact JSON text of an update result, because comparing strings catches a changed key
 * order as well as a changed value.
 */
#include "agent/internal/provider/update/app_update.h"

#include <gtest/gtest.h>

namespace tovrel::provider {
namespace {

TEST(AppUpdateTest, WritesKeysInOrderAndLeavesEmptyOnesOut) {
  AppUpdate none;
  none.CurrentVersion = "0.11.14";
  none.Supported = true;
  // Available was never set, yet its false must appear, while the zero size and the empty strings
  // vanish.
  EXPECT_EQ(base::json::dump(none.toJson()),
            R"({"current_version":"0.11.14","available":false,"supported":true})");

  // With the optional fields filled too, all seven keys must appear.
  AppUpdate prepared = none;
  prepared.LatestVersion = "0.12.0";
  prepared.Available = true;
  prepared.SizeBytes = 123456;
  prepared.Message = "note";
  prepared.Directory = "/state/updates/prepared-1";
  EXPECT_EQ(base::json::dump(prepared.toJson()),
            R"({"current_version":"0.11.14","latest_version":"0.12.0","available":true,)"
            R"("supported":true,"size_bytes":123456,"message":"note",)"
            R"("directory":"/state/updates/prepared-1"})");
}

}  // namespace
}  // namespace tovrel::provider
