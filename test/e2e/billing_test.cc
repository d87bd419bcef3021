// Billing across cache service restarts: a report that never reached the
// service is carried over and billed once; one whose answer was lost after
// the service stored it is not sent again, so nothing is billed twice.
#include <string>
#include <vector>

#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

constexpr int kBillingAccounts = 4;

class BillingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start({.accounts = kBillingAccounts, .interval = "1s"}))
        << node_.tarn().Tail();
    ASSERT_TRUE(WaitUntil([&] { return node_.UserCount() == kBillingAccounts; }, 10s));
  }

  void Give() {
    for (int i = 0; i < kBillingAccounts; ++i) {
      const std::string hash = MakeAccount(i).hash();
      ASSERT_TRUE(node_.CoreOf(hash).model().AddTraffic(hash, kMiB, kMiB));
      given_ += 2 * kMiB;
    }
  }

  // The bytes of the reports logged as "usage report outcome unknown".
  double UnknownBytes() {
    double total = 0;
    for (const std::string& line : node_.tarn().Lines()) {
      if (line.find(kMsg + "usage report outcome unknown\"") ==
          std::string::npos) {
        continue;
      }
      const size_t at = line.find("\"bytes\":\"");
      if (at != std::string::npos) total += std::stod(line.substr(at + 9));
    }
    return total;
  }

  double Billed() {
    double total = 0;
    for (int i = 0; i < kBillingAccounts; ++i) {
      total += node_.cache().UsageOfHash(MakeAccount(i).hash()) * kMiB;
    }
    return total;
  }

  // Waits for the next tick's reports of every account to be stored.
  void WaitForTick() {
    const uint64_t reports = node_.cache().ReportCount();
    ASSERT_TRUE(node_.cache().WaitForReports(reports + kBillingAccounts, 10s))
        << node_.tarn().Tail();
  }

  Node node_;
  double given_ = 0;
};

TEST_F(BillingTest, RefusedConnectionsBillEveryByteOnce) {
  devcache::Server& cache = node_.cache();
  for (int restart = 0; restart < 3; ++restart) {
    Give();
    WaitForTick();  // then stopped between two ticks
    cache.Stop();
    Give();
    const size_t failures = node_.tarn().Count({kMsg + "failed to get accounts\""});
    ASSERT_TRUE(node_.tarn().WaitFor({kMsg + "failed to get accounts\""},
                                     failures + 1, 10s));
    ASSERT_TRUE(cache.Start(cache.target()).ok());
  }
  // Refused connections lose nothing. A report that a busy machine still
  // had in flight when the service stopped may have been applied or not:
  // its bytes are logged as an unknown outcome and never sent again. So
  // nothing is billed twice, and what is missing was logged unknown (none
  // when every stop fell between two ticks, as it mostly does).
  EXPECT_TRUE(WaitUntil(
      [&] { return given_ - Billed() <= UnknownBytes() + 1; }, 10s))
      << Billed() << " billed and " << UnknownBytes() << " unknown of "
      << given_;
  EXPECT_LE(Billed(), given_);
}

TEST_F(BillingTest, AnswersLostAfterStoringAreNeverBilledAgain) {
  devcache::Server& cache = node_.cache();
  cache.SetFault("SetUsage", devcache::Fault::AnswerLate(5s));
  for (int restart = 0; restart < 3; ++restart) {
    Give();
    WaitForTick();  // stored, the answers held back
    cache.Stop();   // ...and lost
    ASSERT_TRUE(cache.Start(cache.target()).ok());
  }
  cache.ClearFaults();
  Give();
  EXPECT_TRUE(WaitUntil([&] { return Billed() == given_; }, 10s))
      << Billed() << " billed of " << given_;
  // Never more than the cores counted, whatever came after.
  WaitForTick();
  EXPECT_EQ(Billed(), given_);
  EXPECT_GE(node_.tarn().Count({kMsg + "usage report outcome unknown\"",
                                "\"bytes\":\"2097152\""}),
            3u * kBillingAccounts);
}

}  // namespace
}  // namespace e2e
