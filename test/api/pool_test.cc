/*
 * Runs a WorkPool on real threads: one test counts how often each item runs, the other fills the
 * bounded queue while a promise keeps the single worker busy.
 */
#include "api/pool.h"

#include <atomic>
#include <future>
#include <vector>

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
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkPool pool(1, 3);
  ASSERT_TRUE(pool.Post([released] { released.wait(); }));
  // The worker may not have claimed the first item yet: up to 3 wait.
  EXPECT_TRUE(pool.ForEach(2, [](size_t) {}));
  // Refused whether or not the first item was claimed: 2 or 3 items wait, and 2 more would make 4
  // or 5, past the bound of 3.
  EXPECT_FALSE(pool.ForEach(2, [](size_t) {}));
  release.set_value();
  pool.WaitIdle();
  EXPECT_TRUE(pool.ForEach(3, [](size_t) {}));
  pool.WaitIdle();
}

}  // namespace
}  // namespace api
