// The real tarn binary under a service manager's eye: NOTIFY_SOCKET names a
// socket bound by the test, as systemd does for a Type=notify service.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devcache/devcache.h"
#include "gtest/gtest.h"
#include "process/child.h"
#include "notify/listener.h"

namespace {

using notify_test::Listener;
using process::Child;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NotifyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("TARN_BINARY");
    ASSERT_NE(binary, nullptr) << "TARN_BINARY is not set";
    binary_ = binary;
    ASSERT_TRUE(cache_.Start().ok());
    // No core, metering once an hour: the agent starts and then waits.
    config_ = notify_test::UniquePath("config") + ".yaml";
    std::ofstream(config_) << "listen: 127.0.0.1:0\n"
                              "cache:\n  address: "
                           << cache_.target()
                           << "\n"
                              "metrics:\n  trafficRatio: 1\n"
                              "  updateInterval: 1h\n";
  }
  void TearDown() override { std::remove(config_.c_str()); }

  std::unique_ptr<Child> Start(const std::vector<std::string>& env) {
    process::Options options;
    options.env = env;
    return std::make_unique<Child>(
        binary_, std::vector<std::string>{"-config", config_}, options);
  }

  std::string binary_;
  std::string config_;
  devcache::Server cache_;
};

// READY=1 comes once start has succeeded, not before: with the account
// list held back by the cache service, it cannot come sooner than that.
// STOPPING=1 comes when SIGTERM is taken, and the stop ends cleanly. Both
// socket kinds that systemd hands out are served.
TEST_F(NotifyProcessTest, ReadyAfterStartStoppingOnSigterm) {
  constexpr auto kListDelay = 1000ms;
  cache_.SetFault("GetAccounts", devcache::Fault::Delay(kListDelay));
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "filesystem path");
    Listener listener(abstract ? notify_test::UniqueAbstractName("process")
                               : notify_test::UniquePath("process"));
    const Clock::time_point spawned = Clock::now();
    std::unique_ptr<Child> tarn = Start({"NOTIFY_SOCKET=" + listener.name()});
    EXPECT_EQ(listener.Receive(10s), "READY=1\nSTATUS=started");
    EXPECT_GE(Clock::now() - spawned, kListDelay);
    EXPECT_EQ(listener.Receive(100ms), std::nullopt) << "only one message";

    tarn->Signal(SIGTERM);
    EXPECT_EQ(listener.Receive(10s), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(tarn->Wait(20s), 0) << tarn->Err();
    EXPECT_EQ(listener.Receive(100ms), std::nullopt) << "nothing after";
  }
}

// Without NOTIFY_SOCKET nothing is sent, even with a socket ready and a
// watchdog asked for; the process runs and stops as always.
TEST_F(NotifyProcessTest, NothingSentWithoutNotifySocket) {
  Listener listener(notify_test::UniquePath("silent"));
  unsetenv("NOTIFY_SOCKET");
  std::unique_ptr<Child> tarn = Start({"WATCHDOG_USEC=100000"});
  ASSERT_TRUE(tarn->WaitUntilCatching(SIGTERM, 10s)) << tarn->Err();
  tarn->Signal(SIGTERM);
  EXPECT_EQ(tarn->Wait(20s), 0) << tarn->Err();
  EXPECT_EQ(listener.Receive(100ms), std::nullopt);
}

// WATCHDOG_USEC asks for a ping every half of it; the pings go on while the
// agent runs. A WATCHDOG_PID of another process means the watchdog is not
// ours: no ping, but READY=1 still.
TEST_F(NotifyProcessTest, WatchdogPingsAtHalfWatchdogUsec) {
  constexpr auto kUsec = 400ms;  // pings every 200 ms
  {
    Listener listener(notify_test::UniquePath("watchdog"));
    std::unique_ptr<Child> tarn =
        Start({"NOTIFY_SOCKET=" + listener.name(),
               "WATCHDOG_USEC=" +
                   std::to_string(std::chrono::microseconds(kUsec).count())});
    std::vector<Clock::time_point> pings;
    bool ready = false;
    while (pings.size() < 6) {
      const std::optional<std::string> message = listener.Receive(10s);
      ASSERT_TRUE(message.has_value()) << tarn->Err();
      if (*message == "WATCHDOG=1") {
        pings.push_back(Clock::now());
      } else {
        EXPECT_EQ(*message, "READY=1\nSTATUS=started");
        ready = true;
      }
    }
    EXPECT_TRUE(ready);
    const auto span = pings.back() - pings.front();
    EXPECT_GE(span, 5 * kUsec / 2 * 9 / 10);
    EXPECT_LE(span, 5 * kUsec / 2 * 3);
  }
  {
    Listener listener(notify_test::UniquePath("not-ours"));
    std::unique_ptr<Child> tarn =
        Start({"NOTIFY_SOCKET=" + listener.name(), "WATCHDOG_USEC=100000",
               "WATCHDOG_PID=" + std::to_string(::getpid())});
    EXPECT_EQ(listener.Receive(10s), "READY=1\nSTATUS=started");
    EXPECT_EQ(listener.Receive(300ms), std::nullopt);
  }
}

}  // namespace
