// Which failed usage reports may have been applied: the rule, then the
// real failures behind it against the development cache service.
#include "cache/client/outcome.h"

#include <future>

#include "cache/client/fixture.h"

namespace client {
namespace {

TEST(OutcomeTest, DecisionByCodeAndConnection) {
  using C = absl::StatusCode;
  static const struct {
    C code;
    bool reached;
    bool unknown;
  } cases[] = {
      // Nothing was sent: carried over, whatever the code.
      {C::kUnavailable, false, false},
      {C::kCancelled, false, false},
      {C::kDeadlineExceeded, false, false},
      {C::kInternal, false, false},
      // The service's own refusals: nothing applied.
      {C::kInvalidArgument, true, false},
      {C::kNotFound, true, false},
      {C::kAlreadyExists, true, false},
      {C::kPermissionDenied, true, false},
      {C::kUnauthenticated, true, false},
      {C::kFailedPrecondition, true, false},
      {C::kOutOfRange, true, false},
      {C::kUnimplemented, true, false},
      {C::kAborted, true, false},
      {C::kResourceExhausted, true, false},
      // Sent, and then the answer was lost or broken.
      {C::kUnavailable, true, true},
      {C::kCancelled, true, true},
      {C::kDeadlineExceeded, true, true},
      {C::kUnknown, true, true},
      {C::kInternal, true, true},
      {C::kDataLoss, true, true},
      {C::kOk, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayHaveBeenApplied(c.code, c.reached), c.unknown)
        << absl::StatusCodeToString(c.code) << " reached=" << c.reached;
  }
}

TEST(OutcomeTest, PeerTellsWhetherACallWasBoundToAConnection) {
  EXPECT_FALSE(ReachedConnection("127.0.0.1:50051", "127.0.0.1:50051"));
  EXPECT_FALSE(ReachedConnection("dns:///cache:50051", "dns:///cache:50051"));
  EXPECT_TRUE(ReachedConnection("ipv4:127.0.0.1:50051", "127.0.0.1:50051"));
  EXPECT_TRUE(ReachedConnection("ipv6:[::1]:50051", "localhost:50051"));
  // A target in the resolved form looks like a peer: counted as reached.
  EXPECT_TRUE(ReachedConnection("ipv4:127.0.0.1:1", "ipv4:127.0.0.1:1"));
}

TEST(OutcomeTest, MarkTravelsWithTheStatus) {
  absl::Status marked = MarkOutcomeUnknown(absl::UnavailableError("x"));
  EXPECT_TRUE(OutcomeUnknown(marked));
  EXPECT_EQ(marked.message(), "x");
  EXPECT_FALSE(OutcomeUnknown(absl::UnavailableError("x")));
  EXPECT_TRUE(MarkOutcomeUnknown(absl::OkStatus()).ok());
}

class ReportOutcomeTest : public CacheTest {
 protected:
  // One report, made without waiting; its outcome.
  absl::Status ReportAsync() {
    std::promise<absl::Status> result;
    client_->SetUsageAsync(
        "h", "", 1, [&](auto state) { result.set_value(state.status()); });
    return result.get_future().get();
  }
};

TEST_F(ReportOutcomeTest, FailuresBeforeSendingAreCarriedOver) {
  Connect(server_.target());
  server_.Stop();  // connections refused
  absl::Status refused = client_->SetUsage("h", "", 1).status();
  EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable);
  EXPECT_FALSE(OutcomeUnknown(refused)) << refused;
  EXPECT_FALSE(OutcomeUnknown(ReportAsync()));
  ASSERT_TRUE(client_->Close().ok());
  absl::Status closed = ReportAsync();
  EXPECT_EQ(closed.code(), absl::StatusCode::kCancelled);
  EXPECT_FALSE(OutcomeUnknown(closed));
}

TEST_F(ReportOutcomeTest, TheServiceRefusingIsCarriedOver) {
  Connect(server_.target());
  server_.SetFault(
      "SetUsage",
      devcache::Fault::Error(grpc::StatusCode::FAILED_PRECONDITION, "no"));
  absl::Status refused = client_->SetUsage("h", "", 1).status();
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_FALSE(OutcomeUnknown(refused));
  EXPECT_EQ(server_.ReportCount(), 0u);
}

TEST_F(ReportOutcomeTest, AnAnswerLostAfterTheReportWasStoredIsUnknown) {
  Connect(server_.target());
  ASSERT_TRUE(client_->SetUsage("h", "", 1).ok());  // connected
  server_.SetFault("SetUsage", devcache::Fault::AnswerLate(10s));
  std::promise<absl::Status> result;
  client_->SetUsageAsync("h", "", 1,
                         [&](auto state) { result.set_value(state.status()); });
  ASSERT_TRUE(server_.WaitForReports(2, 5s));  // stored, answer held
  server_.Stop();
  absl::Status lost = result.get_future().get();
  EXPECT_FALSE(lost.ok());
  EXPECT_TRUE(OutcomeUnknown(lost)) << lost;
  // A service that answers UNAVAILABLE of its own may have applied it too.
  ASSERT_TRUE(server_.Start(server_.target()).ok());
  server_.SetFault("SetUsage", devcache::Fault::Error(
                                   grpc::StatusCode::UNAVAILABLE, "busy"));
  absl::Status busy = client_->SetUsage("h", "", 1).status();
  EXPECT_EQ(busy.code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(OutcomeUnknown(busy)) << busy;
}

}  // namespace
}  // namespace client
