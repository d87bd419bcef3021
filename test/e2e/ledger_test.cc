// The ledger across kills of the real binary, per account with a state
// database: traffic carried over from a refused report is committed as
// sent before its report goes, so a kill after the service applied it and
// before its answer logs it as an unknown outcome and never bills it again.
#include <csignal>
#include <string>

#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

constexpr int kLedgerAccounts = 4;
const std::string kUnknown = kMsg + "usage report outcome unknown\"";

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start({.accounts = kLedgerAccounts,
                             .interval = "300ms",
                             .state_file = node_.dir() + "/state"}))
        << node_.tarn().Tail();
    ASSERT_TRUE(WaitUntil([&] { return node_.UserCount() == kLedgerAccounts; }, 10s));
  }

  void GiveAll() {
    for (int i = 0; i < kLedgerAccounts; ++i) {
      const std::string hash = MakeAccount(i).hash();
      ASSERT_TRUE(node_.CoreOf(hash).model().AddTraffic(hash, kMiB, kMiB));
      given_ += 2 * kMiB;
    }
  }

  double Billed() {
    double total = 0;
    for (int i = 0; i < kLedgerAccounts; ++i) {
      total += node_.cache().UsageOfHash(MakeAccount(i).hash()) * kMiB;
    }
    return total;
  }

  Node node_;
  double given_ = 0;
};

TEST_F(LedgerTest, CarriedTrafficKilledBeforeItsAnswerIsNeverBilledTwice) {
  devcache::Server& cache = node_.cache();
  // Refused, surely unapplied: the bytes wait as pending, committed.
  cache.SetFault("SetUsage", devcache::Fault::Error(
                                 grpc::StatusCode::FAILED_PRECONDITION, "no"));
  GiveAll();
  const std::string refused = kMsg + "failed to update traffic\"";
  ASSERT_TRUE(node_.tarn().WaitFor({refused}, 2 * kLedgerAccounts, 10s))
      << node_.tarn().Tail();
  // Applied, the answers held back: killed while they are awaited.
  cache.ClearFaults();
  cache.SetFault("SetUsage", devcache::Fault::AnswerLate(10s));
  ASSERT_TRUE(WaitUntil([&] { return Billed() == given_; }, 10s))
      << Billed() << " of " << given_ << node_.tarn().Tail();
  node_.tarn().Signal(SIGKILL);
  ASSERT_EQ(node_.tarn().Wait(10s), 128 + SIGKILL);
  cache.ClearFaults();

  ASSERT_TRUE(node_.StartTarn()) << node_.tarn().Tail();
  GiveAll();
  ASSERT_TRUE(WaitUntil([&] { return Billed() == given_; }, 10s))
      << Billed() << " of " << given_ << node_.tarn().Tail();
  const uint64_t reports = cache.ReportCount();
  ASSERT_TRUE(cache.WaitForReports(reports + 2 * kLedgerAccounts, 10s));
  EXPECT_EQ(Billed(), given_);  // never twice
  // Each carried report once, with its bytes; a restart never sends them.
  EXPECT_EQ(node_.tarn().Count({kUnknown, "\"bytes\":\"2097152\""}),
            size_t{kLedgerAccounts})
      << node_.tarn().Tail();
}

}  // namespace
}  // namespace e2e
