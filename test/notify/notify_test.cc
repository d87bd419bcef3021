// The notification sender against a datagram socket bound by the test.
#include "notify/notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "notify/listener.h"

namespace {

using notify_test::Listener;
using namespace std::chrono_literals;

// Listener can be neither copied nor moved; returning it works because the temporary is built
// directly in the caller's variable.
Listener Bound(bool abstract) {
  return Listener(abstract ? notify_test::UniqueAbstractName("unit")
                           : notify_test::UniquePath("unit"));
}

TEST(NotifierTest, EachMessageIsOneDatagramToTheNamedSocket) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "filesystem path");
    Listener listener = Bound(abstract);
    const notify::Notifier notifier(listener.name());
    ASSERT_TRUE(notifier.enabled());
    // Both messages are sent before either is read. The socket queues them in order, so one thread
    // can play both sides.
    ASSERT_TRUE(notifier.Send("READY=1\nSTATUS=started").ok());
    ASSERT_TRUE(notifier.Send("STOPPING=1").ok());
    EXPECT_EQ(listener.Receive(5s), "READY=1\nSTATUS=started");
    EXPECT_EQ(listener.Receive(5s), "STOPPING=1");
    EXPECT_EQ(listener.Receive(50ms), std::nullopt);
  }
}

TEST(NotifierTest, FromEnvironment) {
  Listener listener = Bound(true);
  ASSERT_EQ(setenv("NOTIFY_SOCKET", listener.name().c_str(), 1), 0);
  const notify::Notifier notifier = notify::Notifier::FromEnvironment();
  ASSERT_TRUE(notifier.Send("READY=1").ok());
  EXPECT_EQ(listener.Receive(5s), "READY=1");

  // Unset and empty must behave alike: the notifier is disabled, yet Send still reports success,
  // so a caller need not ask enabled() first.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", value, 1);
    }
    const notify::Notifier unset = notify::Notifier::FromEnvironment();
    EXPECT_FALSE(unset.enabled());
    EXPECT_TRUE(unset.Send("READY=1").ok());
  }
  unsetenv("NOTIFY_SOCKET");
}

TEST(NotifierTest, NobodyListeningIsAnErrorForTheCaller) {
  const std::string path = notify_test::UniquePath("absent");
  for (const std::string& name :
       {path, notify_test::UniqueAbstractName("absent")}) {
    EXPECT_FALSE(notify::Notifier(name).Send("READY=1").ok()) << name;
  }
  // With its '@' the name has 201 characters, more than sun_path holds, so it cannot even be put
  // into an address.
  EXPECT_FALSE(notify::Notifier("@" + std::string(200, 'x')).Send("x").ok());
}

TEST(WatchdogIntervalTest, HalfOfWatchdogUsecForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  // This only has to differ from our own id; no process with that number need exist.
  const std::string other = std::to_string(::getpid() + 1);
  // The wanted value is half of usec in whole microseconds: 30000000 gives 15 s, and 3 gives 1
  // because the division rounds down. Values that are not positive numbers give none.
  const struct {
    const char* usec;  // null: unset
    std::string pid;   // empty: unset
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {nullptr, "", std::nullopt},
      {"", "", std::nullopt},
      {"0", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"ten", "", std::nullopt},
      {"30000000", "", 15s},
      {"3", "", 1us},
      {"30000000", self, 15s},
      {"30000000", other, std::nullopt},
      {"30000000", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec != nullptr ? c.usec : "(unset)") + " " +
                 c.pid);
    // Each row sets or unsets both variables, so nothing is carried over from the row before.
    if (c.usec != nullptr) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    if (!c.pid.empty()) {
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    } else {
      unsetenv("WATCHDOG_PID");
    }
    EXPECT_EQ(notify::WatchdogInterval(), c.want);
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

// Pings arrive at the interval asked for: the first at once, then one per
// interval, neither bunched nor late (bounds wide enough for a busy machine).
TEST(WatchdogTest, PingsAtTheInterval) {
  Listener listener = Bound(false);
  constexpr auto kInterval = 100ms;
  constexpr int kPings = 6;
  std::vector<std::chrono::steady_clock::time_point> times;
  {
    // The inner scope destroys the watchdog while the listener is still bound, so the silence
    // checked at the end is the watchdog's doing and not a closed socket's.
    notify::Watchdog watchdog(notify::Notifier(listener.name()), kInterval);
    while (times.size() < kPings) {
      std::optional<std::string> ping = listener.Receive(5s);
      ASSERT_EQ(ping, "WATCHDOG=1");
      times.push_back(std::chrono::steady_clock::now());
    }
  }
  const auto span = times.back() - times.front();
  // Six pings span five intervals, 500 ms. The bounds are therefore 450 ms, which catches bunched
  // pings, and 1500 ms, which catches late ones.
  EXPECT_GE(span, (kPings - 1) * kInterval * 9 / 10);
  EXPECT_LE(span, (kPings - 1) * kInterval * 3);
  // Destroyed: no ping follows (one already on its way may still land).
  (void)listener.Receive(20ms);
  // Three intervals, 300 ms, is long enough for a watchdog still running to show itself.
  EXPECT_EQ(listener.Receive(3 * kInterval), std::nullopt);
}

}  // namespace
