// Events behind slow cores: a frozen core holds up only the events of its
// own accounts, and events that come faster than the cores take them wait
// at the service (the event stream's small flow-control window), not in
// tarn's memory.
#include <string>
#include <thread>

#include "e2e/node.h"
#include "process/proc.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

// The first account of `count` that lives on `core`.
std::string AccountOn(Node& node, coresim::Server& core, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string hash = MakeAccount(i).hash();
    if (&node.CoreOf(hash) == &core) return hash;
  }
  return "";
}

TEST(EventsTest, AFrozenCoreHoldsUpOnlyTheEventsOfItsOwnAccounts) {
  Node node;
  constexpr int kAccounts = 6;
  ASSERT_TRUE(node.Start(
      {.accounts = kAccounts, .interval = "1h", .core_timeout = "60s"}))
      << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == kAccounts; }, 10s));
  const std::string frozen = AccountOn(node, node.core(0), kAccounts);
  const std::string healthy = AccountOn(node, node.core(1), kAccounts);
  ASSERT_FALSE(frozen.empty() || healthy.empty());

  node.core(0).Freeze();
  node.cache().SendEvent("deactivate", frozen);
  node.cache().SendEvent("deactivate", healthy);
  // Not after the frozen core's deadline, a minute away.
  EXPECT_TRUE(WaitUntil([&] { return !node.HasUser(healthy); }, 5s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.HasUser(frozen));
  // The same account's events keep their order behind the frozen one.
  node.cache().SendEvent("activate", frozen);
  node.core(0).Thaw();
  ASSERT_TRUE(
      node.tarn().WaitFor({"\"msg\":\"added account\"", frozen}, 1, 10s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.HasUser(frozen));
  EXPECT_FALSE(node.HasUser(healthy));
}

TEST(EventBacklogTest, BehindFrozenCoresItCostsBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitizer build";
  Node node;
  ASSERT_TRUE(
      node.Start({.accounts = 1, .interval = "1h", .core_timeout = "60s"}))
      << node.tarn().Tail();
  // Each removal now waits for its deadline: events are taken one a minute.
  node.core(0).Freeze();
  node.core(1).Freeze();
  const pid_t tarn = node.tarn().pid();
  const long before = process::MemoryKiB(tarn, "VmRSS:");
  // 30 MB of events, far beyond what a connection's window holds.
  const std::string id(1000, 'a');
  for (int i = 0; i < 30000; ++i) {
    node.cache().SendEvent("deactivate", id + std::to_string(i));
  }
  // Measured: about 0.1 MiB; 9 MiB when the stream shared the other calls'
  // channel, whose window grows. Waits for two readings a second apart to
  // agree.
  long last = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const long now = process::MemoryKiB(tarn, "VmRSS:");
        const bool still = now == last;
        last = now;
        std::this_thread::sleep_for(1s);
        return still;
      },
      15s));
  ::testing::Test::RecordProperty("growth_kib",
                                  static_cast<int>(last - before));
  EXPECT_LT(last - before, 4 * 1024) << before << " KiB before";
  node.core(0).Thaw();
  node.core(1).Thaw();
}

}  // namespace
}  // namespace e2e
