// The Subscribe loop against a real service: dispatch, reopening, pacing of
// failures and the end after Close.
#include <future>

#include "fixture.h"
#include "gtest/gtest.h"

namespace client {
namespace {

TEST_F(CacheTest, DispatchesExactTypesInStreamOrder) {
  Connect(server_.target());
  StartSubscriber();
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));

  static const struct {
    const char* type;
    const char* id;
    const char* call;  // expected callback, or null when skipped
  } cases[] = {
      {"activate", "h1", "activate:h1"},
      {"Activate", "x1", nullptr},
      {" activate", "x2", nullptr},
      {"activate ", "x3", nullptr},
      {"DEACTIVATE", "x4", nullptr},
      {"delete", "x5", nullptr},
      {"", "x6", nullptr},
      {"deactivate", "h2", "deactivate:h2"},
      {"activate", "h2", "activate:h2"},
      {"deactivate", "", "deactivate:"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    server_.SendEvent(c.type, c.id);
    if (c.call) want.push_back(c.call);
  }
  ASSERT_TRUE(events_.WaitFor(want.size()));
  // One more known event shows nothing skipped was called late.
  server_.SendEvent("activate", "last");
  want.push_back("activate:last");
  ASSERT_TRUE(events_.WaitFor(want.size()));
  EXPECT_EQ(events_.Calls(), want);
  EXPECT_TRUE(capture_.Lines().empty());
}

TEST_F(CacheTest, StreamEndedByServerIsReopened) {
  Connect(server_.target());
  StartSubscriber();
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));
  server_.SendEvent("activate", "a");
  ASSERT_TRUE(events_.WaitFor(1));

  server_.EndStreams();
  ASSERT_TRUE(capture_.WaitFor("failed to receive events", 1, 10s));
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));
  EXPECT_EQ(server_.SubscribeCalls(), 2u);
  std::vector<std::string> lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"error\":\"EOF\""), std::string::npos) << lines[0];

  server_.SendEvent("deactivate", "b");
  ASSERT_TRUE(events_.WaitFor(2));
  EXPECT_EQ(events_.Calls()[1], "deactivate:b");
}

// A stream cut before the service sent its headers (the service stopped
// right after the call came) ends like any other: it is reported and
// opened again, never left waiting silently for a new connection.
TEST_F(CacheTest, StreamCutBeforeItsHeadersIsReportedAndReopened) {
  server_.SetFault("Subscribe", devcache::Fault::Hang());
  Connect(server_.target());
  StartSubscriber();
  ASSERT_TRUE(server_.WaitForSubscribeCalls(1, 10s));
  server_.Stop();
  EXPECT_TRUE(capture_.WaitFor("failed to receive events", 1, 5s));
  server_.ClearFaults();
  ASSERT_TRUE(server_.Start(server_.target()).ok());
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));
  server_.SendEvent("activate", "a");
  EXPECT_TRUE(events_.WaitFor(1));
}

TEST_F(CacheTest, FailedStreamsArePaced) {
  server_.SetFault("Subscribe", devcache::Fault::Error(
                                    grpc::StatusCode::INTERNAL, "broken"));
  Connect(server_.target());
  const auto start = std::chrono::steady_clock::now();
  StartSubscriber();
  // Seven failures in a row take 0+50+100+200+400+800 ms of pauses.
  ASSERT_TRUE(capture_.WaitFor("failed to receive events", 7, 10s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LE(server_.SubscribeCalls(), 8u);
  const std::string line = capture_.Lines()[0];
  EXPECT_NE(line.find("\"error\":\"broken\""), std::string::npos) << line;

  // Now in a pause of 1.6 s: Close ends it at once.
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->Close().ok());
  subscriber_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1000ms);
}

TEST_F(CacheTest, EventResetsPacing) {
  Connect(server_.target());
  StartSubscriber();
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));
  server_.SetFault("Subscribe", devcache::Fault::Error(
                                    grpc::StatusCode::INTERNAL, "broken"));
  server_.EndStreams();
  ASSERT_TRUE(capture_.WaitFor("failed to receive events", 4, 10s));
  // Service healthy again: the loop comes back and an event resets pacing.
  server_.ClearFaults();
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));
  server_.SendEvent("activate", "a");
  ASSERT_TRUE(events_.WaitFor(1));
  const uint64_t calls = server_.SubscribeCalls();
  server_.EndStreams();
  // The first failure after a stream that carried an event: at once.
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));
  EXPECT_EQ(server_.SubscribeCalls(), calls + 1);
}

TEST_F(CacheTest, SubscribeReturnsAfterClose) {
  Connect(server_.target());
  StartSubscriber();
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));
  // Close while the loop is blocked receiving on an idle stream.
  ASSERT_TRUE(client_->Close().ok());
  auto joined = std::async(std::launch::async, [&] { subscriber_.join(); });
  ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(subscribe_returned_);
  EXPECT_EQ(server_.SubscribeCalls(), 1u);
}

TEST_F(CacheTest, CloseWhileSubscriptionIsHeld) {
  server_.SetFault("Subscribe", devcache::Fault::Hang());
  Connect(server_.target());
  StartSubscriber();
  ASSERT_TRUE(server_.WaitForSubscribeCalls(1, 10s));
  ASSERT_TRUE(server_.WaitForHeldSubscriptions(1, 10s));
  ASSERT_TRUE(client_->Close().ok());
  subscriber_.join();
  // The server sees the cancellation and drops the held stream; releasing
  // the fault afterwards must not touch it.
  ASSERT_TRUE(server_.WaitForHeldSubscriptions(0, 10s));
  server_.ReleaseHung();
  EXPECT_EQ(server_.Subscribers(), 0u);
}

TEST_F(CacheTest, CloseWhileWaitingForService) {
  const std::string target = server_.target();
  server_.Stop();
  Connect(target);
  StartSubscriber();
  EXPECT_FALSE(capture_.WaitFor("failed to receive events", 1, 200ms));
  ASSERT_TRUE(client_->Close().ok());
  auto joined = std::async(std::launch::async, [&] { subscriber_.join(); });
  ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace client
