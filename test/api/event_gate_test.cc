#include "api/event_gate.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// Events that end only when told to, recording the order they started in.
class Held {
 public:
  EventGate::Event Make(const std::string& name) {
    return [this, name](EventGate::Done done) {
      std::lock_guard lock(mu_);
      started_.push_back(name);
      done_.push_back(std::move(done));
    };
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Ends the i-th started event.
  void End(size_t i) {
    EventGate::Done done;
    {
      std::lock_guard lock(mu_);
      done = done_.at(i);
    }
    done();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
  std::vector<EventGate::Done> done_;
};

TEST(EventGateTest, AccountsRunSideBySideAndEachInOrder) {
  EventGate gate(8);
  Held held;
  gate.Run("a", held.Make("a1"));
  gate.Run("b", held.Make("b1"));  // not held up by a1
  gate.Run("a", held.Make("a2"));  // waits for a1
  gate.Run("a", held.Make("a3"));
  EXPECT_EQ(held.started(), (std::vector<std::string>{"a1", "b1"}));
  held.End(0);  // a1
  EXPECT_EQ(held.started(), (std::vector<std::string>{"a1", "b1", "a2"}));
  held.End(1);  // b1
  held.End(2);  // a2
  EXPECT_EQ(held.started(), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  held.End(3);
  gate.WaitIdle();
}

TEST(EventGateTest, RunWaitsWhileTheLimitIsHeld) {
  EventGate gate(2);
  Held held;
  gate.Run("a", held.Make("a1"));
  gate.Run("a", held.Make("a2"));  // queued, but held all the same
  std::atomic<bool> returned{false};
  std::thread third([&] {
    gate.Run("b", held.Make("b1"));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(held.started(), (std::vector<std::string>{"a1"}));
  held.End(0);  // a1 ends: a2 starts, and b1 gets its place
  third.join();
  // a2 and b1 start on two threads, in either order.
  EXPECT_THAT(held.started(),
              ::testing::UnorderedElementsAre("a1", "a2", "b1"));
  held.End(1);
  held.End(2);
  gate.WaitIdle();
}

TEST(EventGateTest, EventsThatEndAtOnceRunThroughAndLeaveItIdle) {
  EventGate gate(4);
  int ran = 0;
  for (int i = 0; i < 1000; ++i) {
    gate.Run(i % 2 ? "a" : "b", [&ran](EventGate::Done done) {
      ++ran;
      done();
    });
  }
  gate.WaitIdle();
  EXPECT_EQ(ran, 1000);
}

TEST(EventGateTest, WaitIdleWaitsForEventsEndedFromOtherThreads) {
  EventGate gate(4);
  std::vector<std::thread> enders;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    gate.Run(std::to_string(i), [&](EventGate::Done done) {
      enders.emplace_back([&ended, done = std::move(done)] {
        std::this_thread::sleep_for(20ms);
        ++ended;
        done();
      });
    });
  }
  gate.WaitIdle();
  EXPECT_EQ(ended, 4);
  for (auto& ender : enders) ender.join();
}

}  // namespace
}  // namespace api
