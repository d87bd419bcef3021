/*
 * Drives the agent's event subscription from end to end: the in-process cache service sends
 * activate and deactivate events, and the tests read the outcome from the captured log and the
 * fake core's recorded calls. Accounts go into the cache before their events are sent, and Make
 * must come before Subscribe. Tests wait for a log line before they count lines or compare calls,
 * because handling does not end when SendEvent returns.
 */
#include "api/fixture.h"
#include "gmock/gmock.h"

namespace api::testing {
namespace {

class EventsTest : public AgentTest {
 protected:
  // Waits until the service sees the subscriber, so that the events a test sends next have a
  // receiver.
  void Subscribe() {
    agent_->ReceiveEvents();
    ASSERT_TRUE(cache_.WaitForSubscribers(1, 10s));
  }
};

// Counts without waiting, so the line must be logged before ReceiveEvents returns.
TEST_F(EventsTest, LogsTheSubscriptionAtOnce) {
  Make().ReceiveEvents();
  EXPECT_EQ(log_.Count("[events] subscribed to events upstream", {}, "INFO"),
            1);
}

TEST_F(EventsTest, ActivateAddsWhateverTheState) {
  cache_.PutAccount(MakeAccount("on"));
  cache_.PutAccount(MakeAccount("off", /*state=*/false, /*booster=*/false));
  Make();
  Subscribe();
  cache_.SendEvent("activate", "on");
  cache_.SendEvent("activate", "off");
  ASSERT_TRUE(log_.WaitFor("added account", {{"hash", "off"}}));
  ASSERT_TRUE(log_.WaitFor("added account", {{"hash", "on"}}));
  EXPECT_EQ(log_.Count("added account", {{"hash", "on"}}, "DEBUG"), 1);
  // Events of different accounts run side by side, in either order.
  EXPECT_THAT(core_->Calls(),
              ::testing::UnorderedElementsAre("add on", "add off"));
}

// The deactivation reaches the core although the cache holds no such account; only the activation
// fails on its lookup.
TEST_F(EventsTest, UnknownAccountIsNotAdded) {
  Make();
  Subscribe();
  cache_.SendEvent("activate", "nobody");
  cache_.SendEvent("deactivate", "gone");
  // Both events must have ended before the zero count below means anything.
  ASSERT_TRUE(log_.WaitFor("removed account", {{"hash", "gone"}}));
  ASSERT_TRUE(log_.WaitFor("failed to get account", {}));
  EXPECT_EQ(log_.Count("failed to get account", {}, "ERROR"), 1);
  EXPECT_EQ(log_.Count("added account"), 0);
  EXPECT_EQ(core_->Calls(), (std::vector<std::string>{"remove gone"}));
}

TEST_F(EventsTest, FailuresOfTheCoreAreLogged) {
  cache_.PutAccount(MakeAccount("h1"));
  Make();
  core_->FailAdd(true);
  core_->FailRemove(true);
  Subscribe();
  cache_.SendEvent("activate", "h1");
  ASSERT_TRUE(
      log_.WaitFor("failed to add account", {{"error", "cannot add h1"}}));
  // Sent once the addition ended: a deactivation that comes before the
  // account's lookup ends wins over the activation, which then adds nothing.
  cache_.SendEvent("deactivate", "h1");
  ASSERT_TRUE(log_.WaitFor("failed to remove account",
                           {{"error", "cannot remove h1"}}));
  // Each line names the account.
  EXPECT_EQ(log_.Count("failed to add account",
                       {{"error", "cannot add h1"}, {"id", "h1"}}, "ERROR"),
            1);
  EXPECT_EQ(log_.Count("failed to remove account",
                       {{"error", "cannot remove h1"}, {"id", "h1"}}, "ERROR"),
            1);
  EXPECT_EQ(log_.Count("added account"), 0);
  EXPECT_EQ(log_.Count("removed account"), 0);
}

}  // namespace
}  // namespace api::testing
