#include "agent/internal/provider/worker/sealing_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::provider {
namespace {

std::string pieceAt(size_t i) { return std::string(1 + i % 64, static_cast<char>('a' + i % 26)); }

// What was sealed, as runs of whole pieces put in a row: the run each sealed chunk ends with.
// Fails when a chunk is not made of consecutive whole pieces in their order.
std::vector<size_t> runsOfPieces(const std::vector<std::string>& sealed) {
  std::vector<size_t> ends;
  size_t next = 0;
  for (const std::string& chunk : sealed) {
    std::string expected;
    while (expected.size() < chunk.size()) expected += pieceAt(next++);
    EXPECT_EQ(chunk, expected) << "chunk " << ends.size();
    ends.push_back(next);
  }
  return ends;
}

TEST(SealingStage, PiecesArriveInOrderAndTheFirstFailureStopsEverything) {
  for (size_t failAt : {size_t{1000}, size_t{0}, size_t{1}, size_t{57}}) {  // 1000: never
    SCOPED_TRACE(failAt);
    std::vector<std::string> seen;  // touched by one thread at a time
    SealingStage stage(64, [&](char* piece, size_t n) -> base::Status {
      EXPECT_LE(n, 64u);
      if (seen.size() == failAt) return base::fail("sink closed");
      seen.emplace_back(piece, n);
      piece[0] = '#';  // sealing overwrites the piece in place
      return {};
    });
    size_t accepted = 0;
    base::Status first;
    for (size_t i = 0; i < 200 && first; ++i) {
      first = stage.put(pieceAt(i));
      if (first) ++accepted;
    }
    base::Status end = stage.finish();
    const std::vector<size_t> runs = runsOfPieces(seen);
    if (failAt >= 200) {
      EXPECT_TRUE(end);
      EXPECT_EQ(accepted, 200u);
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.back(), 200u) << "every piece was sealed";
    } else {
      ASSERT_EQ(seen.size(), failAt);
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().text(), "sink closed");
      EXPECT_GE(accepted, runs.empty() ? 0 : runs.back()) << "pieces before the failure were taken";
      EXPECT_LT(accepted, 200u) << "put reports the failure";
    }
  }
  SealingStage small(4, [](char*, size_t) -> base::Status { return {}; });
  EXPECT_FALSE(small.put("12345"));
}

// Pieces held while the output is busy go out together, up to the buffer's size; a piece that
// does not fit starts the next chunk; flush sends what is held.
TEST(SealingStage, PiecesHeldWhileTheOutputIsBusyAreJoined) {
  std::vector<std::string> seen;
  SealingStage stage(8, [&](char* piece, size_t n) -> base::Status {
    seen.emplace_back(piece, n);
    return {};
  });
  ASSERT_TRUE(stage.put("a"));  // the output is free: sealed at once
  ASSERT_TRUE(stage.put("b"));
  for (std::string_view piece : {"cc", "ddd", "eee", "f", "gggggggg"}) ASSERT_TRUE(stage.put(piece, true));
  EXPECT_TRUE(stage.holding());
  ASSERT_TRUE(stage.finish());
  EXPECT_FALSE(stage.holding());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "ccdddeee", "f", "gggggggg"}));

  ASSERT_TRUE(stage.put("h", true));
  ASSERT_TRUE(stage.put("i", true));
  ASSERT_TRUE(stage.flush());
  ASSERT_TRUE(stage.put("j"));
  EXPECT_EQ(seen.back(), "j");
  EXPECT_EQ(seen[seen.size() - 2], "hi");
}

}  // namespace
}  // namespace tovrel::provider
