/*
 * Pushes 200 pieces through a stage and checks that the sink sees them in order and unchanged up
 * to the piece it refuses, and that the refusal comes back both from put and from finish.
 */
#include "agent/internal/provider/engine/sealing_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::provider {
namespace {

TEST(SealingStage, PiecesArriveInOrderAndTheFirstFailureStopsEverything) {
  for (size_t failAt : {size_t{1000}, size_t{0}, size_t{1}, size_t{57}}) {  // 1000: never
    SCOPED_TRACE(failAt);
    std::vector<std::string> seen;  // touched by one thread at a time
    SealingStage stage(64, [&](char* piece, size_t n) -> base::Status {
      // The size of seen is the index of the current piece, so a failAt of 57 takes pieces 0 to 56
      // and refuses the next.
      if (seen.size() == failAt) return base::fail("sink closed");
      seen.emplace_back(piece, n);
      piece[0] = '#';  // sealing overwrites the piece in place
      return {};
    });
    size_t accepted = 0;
    base::Status first;
    for (size_t i = 0; i < 200 && first; ++i) {
      // Lengths run from 1 to 64, the longest just fitting the stage, and letters through 26, so
      // no two of the 200 pieces are equal.
      first = stage.put(std::string(1 + i % 64, static_cast<char>('a' + i % 26)));
      if (first) ++accepted;
    }
    base::Status end = stage.finish();
    const size_t sealed = std::min<size_t>(failAt, 200);
    ASSERT_EQ(seen.size(), sealed);
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], std::string(1 + i % 64, static_cast<char>('a' + i % 26))) << "piece " << i;
    }
    if (failAt >= 200) {
      EXPECT_TRUE(end);
      EXPECT_EQ(accepted, 200u);
    } else {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().text(), "sink closed");
      EXPECT_GE(accepted, failAt) << "pieces before the failure were taken";
      EXPECT_LT(accepted, 200u) << "put reports the failure";
    }
  }
  SealingStage small(4, [](char*, size_t) -> base::Status { return {}; });
  EXPECT_FALSE(small.put("12345"));
}

}  // namespace
}  // namespace tovrel::provider
