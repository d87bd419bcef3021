// Events that come faster than the cores take them: the backlog waits at
// the service (the event stream's small flow-control window), not in
// tarn's memory.
#include <string>
#include <thread>

#include "e2e/node.h"
#include "e2e/process.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

TEST(EventBacklogTest, BehindFrozenCoresItCostsBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitizer build";
  Node node;
  ASSERT_TRUE(
      node.Start({.accounts = 1, .interval = "1h", .core_timeout = "60s"}))
      << node.tarn().Out();
  // Each removal now waits for its deadline: events are taken one a minute.
  node.core(0).Freeze();
  node.core(1).Freeze();
  const pid_t tarn = node.tarn().pid();
  const long before = MemoryKiB(tarn, "VmRSS:");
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
        const long now = MemoryKiB(tarn, "VmRSS:");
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
