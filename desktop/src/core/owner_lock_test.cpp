/*
 * Checks the owner lock on real files in temporary folders: who may hold it, what a failed attempt
 * leaves behind, and how release treats a poisoned field.
 */
#include "desktop/src/core/owner_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/src/core/app_state.h"
#include "desktop/src/core/test_support.h"

namespace tovrel::desktop {
namespace {

TEST(OwnerLockTest, OneHolderAtATimeAndTheFileIsNeverWritten) {
  testing::TempDir dir;
  { std::ofstream(dir.file("desktop-owner.lock")) << "kept"; }
  // Two states in one process can stand for two apps, because each acquire opens the file anew and
  // flock conflicts between separate opens.
  AppState first, second;
  ASSERT_TRUE(acquire_owner_lock(dir.path(), **first.owner_lock.lock()));
  base::UniqueFd& other = **second.owner_lock.lock();
  auto refused = acquire_owner_lock(dir.path(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Another Tovrel desktop app owns this provider. Close that app first.");
  EXPECT_FALSE(other);
  EXPECT_TRUE(release_owner_lock(first));
  EXPECT_TRUE(acquire_owner_lock(dir.path(), other));
  EXPECT_EQ(testing::readFile(dir.file("desktop-owner.lock")), "kept");
}

TEST(OwnerLockTest, CreatedPrivateAndFailuresHoldNothing) {
  testing::TempDir dir;
  base::UniqueFd held;
  ASSERT_TRUE(acquire_owner_lock(dir.path(), held));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("desktop-owner.lock").c_str(), &st), 0);
  // Mask 0177 covers owner execute and all group and other bits, so mode 0600 gives 0 and 0644
  // would give 044.
  EXPECT_EQ(st.st_mode & 0177, 0u);
  base::UniqueFd none;
  auto missing = acquire_owner_lock(dir.file("missing"), none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  EXPECT_FALSE(none);
}

TEST(OwnerLockTest, ReleaseSkipsAPoisonedLock) {
  AppState state;
  testing::poison(state.owner_lock);
  // False here means that the descriptor was not touched.
  EXPECT_FALSE(release_owner_lock(state));
}

}  // namespace
}  // namespace tovrel::desktop
