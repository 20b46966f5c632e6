#include "agent/internal/provider/gateway/read_block_pool.h"

#include <gtest/gtest.h>

namespace tovrel::provider {
namespace {

// A block comes back for reuse only once nothing holds it; larger blocks and blocks beyond the
// kept count are freed.
TEST(ReadBlockPool, ReusesBlocksOnceTheLastHolderLetsGo) {
  auto pool = std::make_shared<ReadBlockPool>(1024, 1);
  auto first = pool->take(1);
  EXPECT_EQ(first->size, 1024u);
  const char* bytes = first->bytes.get();
  auto view = first;  // a line written out later still holds it
  first.reset();
  auto second = pool->take(1);
  EXPECT_NE(second->bytes.get(), bytes) << "a held block is not handed out again";
  const char* secondBytes = second->bytes.get();
  second.reset();  // kept
  view.reset();    // one is kept already: freed
  auto again = pool->take(1024);
  EXPECT_EQ(again->bytes.get(), secondBytes);
  auto large = pool->take(4096);
  EXPECT_EQ(large->size, 4096u);
  const char* largeBytes = large->bytes.get();
  large.reset();
  again.reset();
  auto next = pool->take(1);
  EXPECT_NE(next->bytes.get(), largeBytes) << "a larger block is not kept";
}

}  // namespace
}  // namespace tovrel::provider
