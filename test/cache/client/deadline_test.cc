// Deadlines of the calls to a service that accepts them and never answers:
// each ends DEADLINE_EXCEEDED near cache.timeout (or the caller's earlier
// deadline), a cancelled lookup ends at once, and a held call's end gives
// the client's close nothing to wait for.
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "cache/client/outcome.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

// The base fixture has started server_ and made log_ before a test body runs, and its TearDown
// closes whatever client_ then holds, so these tests only pick faults and a timeout.
class DeadlineTest : public CacheTest {
 protected:
  // May be called again within a test: the assignment destroys the earlier client, while server_
  // keeps its port, accounts and faults.
  void ConnectWithin(const std::string& timeout) {
    Config config = ConfigFor(server_.target());
    config.Timeout = timeout;
    client_ = New(config, log_);
  }
};

// How a call ended and how long it took.
struct Ended {
  absl::Status status;
  std::chrono::milliseconds took;
};

// Measured on the steady clock, so a change of the system time cannot bend the result. The cast
// drops fractions: 300.9 ms reads as 300.
template <typename Call>
Ended Time(Call call) {
  const auto start = Clock::now();
  absl::Status status = call();
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now() - start)};
}

// Runs an asynchronous call and waits for its status.
template <typename Value>
absl::Status Await(
    const std::function<void(std::function<void(absl::StatusOr<Value>)>)>&
        start) {
  // The callback holds this local by reference, which works because get() below does not return
  // before set_value. The callback has to run exactly once: with no call get() blocks forever, and
  // a second set_value throws.
  std::promise<absl::Status> ended;
  std::future<absl::Status> got = ended.get_future();
  start([&ended](absl::StatusOr<Value> value) {
    ended.set_value(value.status());
  });
  return got.get();
}

TEST_F(DeadlineTest, EveryCallToAHungServiceEndsAtTheTimeout) {
  server_.PutAccount(MakeAccount("aaaa"));
  for (const char* method : {"GetAccount", "GetAccounts", "SetUsage"}) {
    server_.SetFault(method, devcache::Fault::Hang());
  }
  ConnectWithin("300ms");
  // This first call also pays for connecting, so the timings below measure only the held calls.
  // The OutcomeUnknown check near the end needs the connection too: a deadline that passes before
  // one is reached counts as not applied.
  ASSERT_TRUE(client_->GetAccount("zzzz").status().code() ==
              absl::StatusCode::kDeadlineExceeded);  // connected
  Client& c = *client_;
  const struct {
    const char* name;
    std::function<absl::Status()> call;
  } cases[] = {
      {"GetAccount", [&] { return c.GetAccount("aaaa").status(); }},
      {"GetAccountAsync",
       [&] {
         // The value type is spelled out because it cannot be deduced from a lambda passed as a
         // std::function.
         return Await<proto::Account>(
             [&](AccountFunc done) { c.GetAccountAsync("aaaa", done); });
       }},
      {"GetAccounts", [&] { return c.GetAccounts().status(); }},
      {"GetAccountsAsync",
       [&] {
         return Await<AccountList>(
             [&](ListFunc done) { c.GetAccountsAsync(done); });
       }},
      {"SetUsage", [&] { return c.SetUsage("aaaa", "", 1).status(); }},
      {"SetUsageAsync",
       [&] {
         return Await<proto::AccountState>(
             [&](StateFunc done) { c.SetUsageAsync("aaaa", "", 1, done); });
       }},
  };
  for (const auto& call : cases) {
    SCOPED_TRACE(call.name);
    Ended ended = Time(call.call);
    EXPECT_EQ(ended.status.code(), absl::StatusCode::kDeadlineExceeded)
        << ended.status;
    EXPECT_EQ(ended.status.message(), "Deadline Exceeded");
    // The lower bound shows that the call really waited, with 50 ms of slack under the 300 ms
    // timeout. The upper one is loose for slow machines, yet well below the ten-second default.
    EXPECT_GE(ended.took, 250ms);
    EXPECT_LT(ended.took, 3s);
  }
  // A report that reached the service may have been applied.
  EXPECT_TRUE(OutcomeUnknown(client_->SetUsage("aaaa", "", 1).status()));
  // Held calls do not hold the client's end.
  const auto closing = Clock::now();
  // Leaves client_ null, so TearDown skips its Close; c and the lambdas in cases dangle from here
  // on.
  client_.reset();
  EXPECT_LT(Clock::now() - closing, 3s);
}

TEST_F(DeadlineTest, AbsentTimeoutIsTenSecondsAndSlowAnswersWithinItCome) {
  server_.PutAccount(MakeAccount("aaaa"));
  // Each call has a deadline of its own, so three delays in a row, about 4.5 s together, do not
  // add up against one limit.
  server_.SetFault("GetAccount", devcache::Fault::Delay(1500ms));
  server_.SetFault("GetAccounts", devcache::Fault::Delay(1500ms));
  server_.SetFault("SetUsage", devcache::Fault::Delay(1500ms));
  Connect(server_.target());
  EXPECT_TRUE(client_->GetAccount("aaaa").ok());
  EXPECT_TRUE(client_->GetAccounts().ok());
  EXPECT_TRUE(client_->SetUsage("aaaa", "", 1).ok());
}

TEST_F(DeadlineTest, ALookupEndsAtTheCallersEarlierDeadline) {
  server_.SetFault("GetAccount", devcache::Fault::Hang());
  ConnectWithin("5s");
  CallOptions options;
  // A point in time, not a duration, so it is taken just before the call. Were it ignored, the
  // call would last the full 5 s and fail the 3 s bound.
  options.deadline = Clock::now() + 300ms;
  Ended ended = Time([&] {
    return Await<proto::Account>([&](AccountFunc done) {
      client_->GetAccountAsync("aaaa", options, done);
    });
  });
  EXPECT_EQ(ended.status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_LT(ended.took, 3s);
  // A later deadline than the timeout: the timeout holds.
  ConnectWithin("300ms");
  // Has to be set anew: the earlier value has passed by now and would end the call by itself,
  // proving nothing about the 300 ms timeout.
  options.deadline = Clock::now() + 1h;
  ended = Time([&] {
    return Await<proto::Account>([&](AccountFunc done) {
      client_->GetAccountAsync("aaaa", options, done);
    });
  });
  EXPECT_EQ(ended.status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_LT(ended.took, 3s);
}

TEST_F(DeadlineTest, ACancelledLookupEndsAtOnce) {
  server_.SetFault("GetAccount", devcache::Fault::Hang());
  // Long enough that an end within the 5 s checked below can only come from the cancellation.
  ConnectWithin("1m");
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "cancelled before the call" : "during the call");
    CallOptions options;
    // A new object for each pass, so the first pass's Cancel cannot reach the second.
    options.cancel = std::make_shared<Cancellation>();
    if (before) options.cancel->Cancel();
    std::promise<absl::Status> ended;
    std::future<absl::Status> got = ended.get_future();
    const auto start = Clock::now();
    // Await would block here until the call ended, leaving no chance to cancel it midway.
    client_->GetAccountAsync("aaaa", options,
                             [&](absl::StatusOr<proto::Account> account) {
                               ended.set_value(account.status());
                             });
    if (!before) {
      // No result after 300 ms shows that the call is being held when Cancel comes. This wait is
      // part of the time checked against 5 s.
      ASSERT_EQ(got.wait_for(300ms), std::future_status::timeout);
      options.cancel->Cancel();
    }
    EXPECT_EQ(got.get().code(), absl::StatusCode::kCancelled);
    EXPECT_LT(Clock::now() - start, 5s);
    options.cancel->Cancel();  // twice, and after the end: nothing
  }
}

TEST_F(DeadlineTest, UnusableTimeoutGivesNoChannel) {
  ConnectWithin("-1s");
  // New still hands back a client for a bad timeout; the failure shows in the log and in later
  // calls. Stopping here when the line is absent also keeps Lines()[0] below from reading an empty
  // vector.
  ASSERT_EQ(capture_.Count("can not connect with server"), 1u);
  EXPECT_NE(capture_.Lines()[0].find(
                R"("error":"cache.timeout: non-positive duration \"-1s\"")"),
            std::string::npos)
      << capture_.Lines()[0];
  EXPECT_EQ(client_->GetAccounts().status().code(),
            absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace client
