/*
 * Checks that Invoke puts hooks on a Lifecycle that start and close an agent. Start runs them and
 * they call into RecordingAgent, whose record the test then reads; Stop hands back the error from
 * Close. The calls can come from other threads, so the record is read and written under the
 * agent's mutex.
 */
#include "invoker/invoke.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace invoker {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class Discard : public logger::EventLogger {
 public:
  void LogEvent(const logger::Event&) override {}
};

// Records the calls the hooks make, in order.
class RecordingAgent : public api::API {
 public:
  void Listen() override { Record("Listen"); }
  void LoadAccounts() override { Record("LoadAccounts"); }
  // Kept out of calls_ because it runs on a thread of its own: its place among the other calls
  // isn't fixed, and the exact order checked below would then fail at random.
  void UpdateMetrics() override {
    std::lock_guard<std::mutex> lock(mu_);
    metering_thread_ = std::this_thread::get_id();
    metering_ = true;
    cv_.notify_all();
  }
  void ReceiveEvents() override { Record("ReceiveEvents"); }
  absl::Status Close() override {
    Record("Close");
    return absl::UnavailableError("cache link already closed");
  }

  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool metering_ = false;
  std::thread::id metering_thread_;
};

TEST(InvokeTest, HooksDriveTheAgent) {
  auto agent = std::make_shared<RecordingAgent>();
  Lifecycle lifecycle(std::make_shared<Discard>(), 5s, 5s);
  Invoke(lifecycle, agent);
  ASSERT_TRUE(lifecycle.Start().ok());
  {
    std::unique_lock<std::mutex> lock(agent->mu_);
    EXPECT_THAT(agent->calls_,
                ElementsAre("Listen", "LoadAccounts", "ReceiveEvents"));
    // Start can return before this call has happened. The wait lets go of the mutex, which
    // UpdateMetrics needs to record itself.
    ASSERT_TRUE(
        agent->cv_.wait_for(lock, 5s, [&] { return agent->metering_; }));
    EXPECT_NE(agent->metering_thread_, std::this_thread::get_id());
  }
  // Must come after the block above has released mu_, since Close records under the same mutex.
  const absl::Status stopped = lifecycle.Stop();
  EXPECT_EQ(stopped.message(), "cache link already closed");
  std::lock_guard<std::mutex> lock(agent->mu_);
  EXPECT_EQ(agent->calls_.back(), "Close");
}

}  // namespace
}  // namespace invoker
