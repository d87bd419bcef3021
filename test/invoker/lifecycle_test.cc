/*
 * Drives hooks through a whole run and checks the order they ran in, the events logged and the
 * exit code. Each run test appends hooks to the fixture's Lifecycle and calls Run with a fake
 * signal source, so the stop phase follows a good start at once. The hooks write to calls_ and may
 * block on gate_; both are shared pointers because a hook that overran its deadline can still be
 * running when Run returns. Duration and signal names are checked in tables at the end.
 */
#include "invoker/lifecycle.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invoker/duration.h"
#include "invoker/run.h"

namespace invoker {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records each event as "message" or "message field=value ...".
class Recorder : public logger::EventLogger {
 public:
  // A failure gets a leading `!`, so a failed start with one field reads `!start failed error=no
  // listener`.
  void LogEvent(const logger::Event& event) override {
    std::string line = event.failure ? "!" + event.message : event.message;
    for (const auto& field : event.fields) {
      if (field.key == "runtime") continue;  // varies
      line += " " + std::string(field.key) + "=" + field.text;
    }
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Wait returns at once, and gives SIGTERM only if Catch came first, so a run that waits without
// catching signals would not log TERMINATED. A false `caught` after a run shows that it never got
// as far as catching them.
class FakeSignals : public StopSignals {
 public:
  void Catch() override { caught = true; }
  int Wait() override { return caught ? SIGTERM : -1; }
  bool caught = false;
};

// A gate that blocked hooks wait on; opened at the end of each test so that
// no hook outlives it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int left = 0;  // blocked hooks not yet returned

  // The hook counts itself in and out under mu, so `left` is exact whenever OpenAndDrain looks at
  // it. Once the gate is open a late hook passes straight through.
  absl::Status Block() {
    std::unique_lock<std::mutex> lock(mu);
    ++left;
    cv.wait(lock, [&] { return open; });
    --left;
    // The drain waits on the same condition variable as the hooks, so this wakes it to check
    // `left` again.
    cv.notify_all();
    return absl::OkStatus();
  }
  void OpenAndDrain() {
    std::unique_lock<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
    // Returns at once when no hook is blocked, as in the tests that don't use the gate.
    cv.wait(lock, [&] { return left == 0; });
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so a hook released here still finds lifecycle_
  // and the rest of the fixture in place.
  ~LifecycleTest() override { gate_->OpenAndDrain(); }

  // A hook pair named n that appends "start n" / "stop n" to calls_.
  Hook Pair(const std::string& n, absl::Status start = absl::OkStatus(),
            absl::Status stop = absl::OkStatus()) {
    // A local copy of the pointer, so that `[=]` below captures it and not `this`. The hook then
    // keeps the vector alive by itself.
    auto calls = calls_;
    return Hook{
        .OnStart =
            [=](Deadline) {
              calls->push_back("start " + n);
              return start;
            },
        .OnStop =
            [=](Deadline) {
              calls->push_back("stop " + n);
              return stop;
            },
        .start_name = "start" + n,
        .stop_name = "stop" + n,
        .caller = "test",
    };
  }
  HookFunc Blocking() {
    return [gate = gate_](Deadline) { return gate->Block(); };
  }

  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  // The start and stop limits are short because two tests below wait one out in full.
  Lifecycle lifecycle_{events_, 200ms, 200ms};
  FakeSignals signals_;
  std::shared_ptr<std::vector<std::string>> calls_ =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(LifecycleTest, CleanRunStopsInReverseOrder) {
  lifecycle_.Append(Pair("a"));
  lifecycle_.Append(Pair("b"));
  EXPECT_EQ(invoker::Run(lifecycle_, *events_, signals_, notify::Notifier()),
            0);
  EXPECT_THAT(*calls_, ElementsAre("start a", "start b", "stop b", "stop a"));
  EXPECT_THAT(events_->lines(),
              ElementsAre("OnStart hook executing callee=starta caller=test",
                          "OnStart hook executed callee=starta caller=test",
                          "OnStart hook executing callee=startb caller=test",
                          "OnStart hook executed callee=startb caller=test",
                          "started", "received signal signal=TERMINATED",
                          "OnStop hook executing callee=stopb caller=test",
                          "OnStop hook executed callee=stopb caller=test",
                          "OnStop hook executing callee=stopa caller=test",
                          "OnStop hook executed callee=stopa caller=test"));
}

// The first start blocks until its 200 ms are up, and Run gives up with exit code 1. It never
// reaches the signal stage, and the second hook is never started.
TEST_F(LifecycleTest, StartPastDeadlineFailsWithoutStopping) {
  Hook slow = Pair("a");
  // The replacement records nothing, so an entry in calls_ could only come from this hook's stop
  // or from the hook after it.
  slow.OnStart = Blocking();
  lifecycle_.Append(slow);
  lifecycle_.Append(Pair("b"));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(invoker::Run(lifecycle_, *events_, signals_, notify::Notifier()),
            1);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_FALSE(signals_.caught);
  EXPECT_TRUE(calls_->empty());  // neither stop hook nor the later start
  EXPECT_EQ(events_->lines().back(),
            "!start failed error=context deadline exceeded");
}

// The failure of b ends the start phase: c isn't started, and a isn't stopped although its start
// succeeded.
TEST_F(LifecycleTest, FailedStartRunsNoStopHook) {
  lifecycle_.Append(Pair("a"));
  lifecycle_.Append(Pair("b", absl::InternalError("no listener")));
  lifecycle_.Append(Pair("c"));
  EXPECT_EQ(invoker::Run(lifecycle_, *events_, signals_, notify::Notifier()),
            1);
  EXPECT_THAT(*calls_, ElementsAre("start a", "start b"));
  EXPECT_THAT(events_->lines(),
              testing::Contains("!OnStart hook failed callee=startb "
                                "caller=test error=no listener"));
  EXPECT_EQ(events_->lines().back(), "!start failed error=no listener");
}

TEST_F(LifecycleTest, EveryStopHookRunsAndErrorsAreJoined) {
  lifecycle_.Append(Pair("a", absl::OkStatus(), absl::InternalError("x")));
  lifecycle_.Append(Pair("b", absl::OkStatus(), absl::InternalError("y")));
  EXPECT_EQ(invoker::Run(lifecycle_, *events_, signals_, notify::Notifier()),
            1);
  EXPECT_THAT(*calls_, ElementsAre("start a", "start b", "stop b", "stop a"));
  EXPECT_THAT(events_->lines(),
              testing::Contains("!OnStop hook failed callee=stopb "
                                "caller=test error=y"));
  // The texts are joined in the order the stop hooks ran, b before a, hence `y; x`.
  EXPECT_EQ(events_->lines().back(), "!stop failed error=y; x");
}

// Here the start succeeds and the signal arrives; only the stop hook blocks, and overrunning its
// limit is enough for exit code 1.
TEST_F(LifecycleTest, StopPastDeadlineFails) {
  Hook slow = Pair("a");
  slow.OnStop = Blocking();
  lifecycle_.Append(slow);
  EXPECT_EQ(invoker::Run(lifecycle_, *events_, signals_, notify::Notifier()),
            1);
  EXPECT_EQ(events_->lines().back(),
            "!stop failed error=context deadline exceeded");
}

// Under a second the largest fitting unit is used, with trailing zeros cut from the fraction:
// 1500ns is 1.5µs and 1000000ns is 1ms. From a minute up the smaller units are written even when
// zero, so an hour is `1h0m0s`.
TEST(DurationTest, Format) {
  using std::chrono::nanoseconds;
  static const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {12345678ns, "12.345678ms"},
      {1000000ns, "1ms"},
      {1s, "1s"},
      {2s + 1ns, "2.000000001s"},
      {61s, "1m1s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

// These are the words that follow `signal=` in the event logged by Run.
TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGINT), "INTERRUPT");
  EXPECT_EQ(SignalName(SIGTERM), "TERMINATED");
}

}  // namespace
}  // namespace invoker
