#include "api/pool.h"

#include <atomic>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace api {
namespace {

TEST(WorkPoolTest, RunsEveryItemOnceOnItsThreads) {
  constexpr size_t kItems = 10000;
  std::vector<std::atomic<int>> seen(kItems);
  WorkPool pool(4, kItems);
  ASSERT_TRUE(pool.ForEach(kItems, [&](size_t i) { ++seen[i]; }));
  pool.WaitIdle();
  for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << i;
}

TEST(WorkPoolTest, RefusesWorkPastItsBound) {
  absl::Notification release;
  WorkPool pool(1, 3);
  ASSERT_TRUE(pool.Post([&] { release.WaitForNotification(); }));
  // The worker may not have claimed the first item yet: up to 3 wait.
  EXPECT_TRUE(pool.ForEach(2, [](size_t) {}));
  EXPECT_FALSE(pool.ForEach(2, [](size_t) {}));
  release.Notify();
  pool.WaitIdle();
  EXPECT_TRUE(pool.ForEach(3, [](size_t) {}));
  pool.WaitIdle();
}

}  // namespace
}  // namespace api
