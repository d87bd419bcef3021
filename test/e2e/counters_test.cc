// Batched metering with a state file reads the cores' counters without
// resetting them and bills the difference from the last reading: a lost
// answer loses nothing, a restart goes on from the counters it kept, and a
// process killed at any moment never bills a byte twice.
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "absl/strings/numbers.h"
#include "e2e/node.h"
#include "gtest/gtest.h"
#include "state/database.h"

namespace e2e {
namespace {

constexpr int kCountersAccounts = 6;
const std::string kUnknown = kMsg + "usage report outcome unknown\"";

class CountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start({.accounts = kCountersAccounts,
                             .interval = "300ms",
                             .state_file = node_.dir() + "/state",
                             .batch_stats = true}))
        << node_.tarn().Tail();
    ASSERT_TRUE(WaitUntil([&] { return node_.UserCount() == kCountersAccounts; }, 10s));
    // Without a state file yet, each core's first reading is only the
    // starting point.
    ASSERT_TRUE(node_.tarn().WaitFor(
        {kMsg + "counters taken as the starting point\""}, 2, 10s))
        << node_.tarn().Tail();
    // ... kept once the file holds it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          absl::StatusOr<state::State> kept =
              state::ReadDatabase(node_.dir() + "/state");
          if (!kept.ok()) ADD_FAILURE() << kept.status();
          return kept.ok() && kept->counters.size() == 2;
        },
        5s))
        << node_.tarn().Tail();
  }

  // Traffic on every account's counters: a different amount for each.
  void GiveAll() {
    for (int i = 0; i < kCountersAccounts; ++i) {
      const std::string hash = MakeAccount(i).hash();
      ASSERT_TRUE(
          node_.CoreOf(hash).model().AddTraffic(hash, kMiB, (i + 1) * kMiB));
      given_ += (i + 2) * kMiB;
    }
  }

  double Billed() {
    double total = 0;
    for (int i = 0; i < kCountersAccounts; ++i) {
      total += node_.cache().UsageOfHash(MakeAccount(i).hash()) * kMiB;
    }
    return total;
  }

  bool AllBilled() {
    return WaitUntil([&] { return Billed() == given_; }, 10s);
  }

  void WaitForTicks(int n) {
    const uint64_t reports = node_.cache().ReportCount();
    ASSERT_TRUE(node_.cache().WaitForReports(reports + n * kCountersAccounts, 10s))
        << node_.tarn().Tail();
  }

  // The bytes of the "usage report outcome unknown" lines of this run of
  // tarn.
  double UnknownBytes() {
    double total = 0;
    for (const std::string& line : node_.tarn().Lines()) {
      if (line.find(kUnknown) == std::string::npos) continue;
      const size_t at = line.find("\"bytes\":\"");
      EXPECT_NE(at, std::string::npos) << line;
      if (at == std::string::npos) continue;
      const size_t from = at + 9;
      double bytes = 0;
      EXPECT_TRUE(absl::SimpleAtod(
          line.substr(from, line.find('"', from) - from), &bytes))
          << line;
      total += bytes;
    }
    return total;
  }

  Node node_;
  double given_ = 0;
};

TEST_F(CountersTest, ALostAnswerIsCarriedByTheNextReading) {
  GiveAll();
  ASSERT_TRUE(AllBilled()) << Billed() << " of " << given_;
  node_.core(0).Fail(coresim::Method::kQueryStats,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "lost"), 2);
  node_.core(1).Fail(coresim::Method::kQueryStats,
                     grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"),
                     1);
  GiveAll();
  ASSERT_TRUE(node_.tarn().WaitFor({kMsg + "failed to query stats\""}, 3, 10s))
      << node_.tarn().Tail();
  EXPECT_TRUE(AllBilled()) << Billed() << " of " << given_;
  WaitForTicks(2);
  EXPECT_EQ(Billed(), given_);  // and not twice
  // Read, never reset: the counters still hold everything.
  const std::string hash = MakeAccount(0).hash();
  EXPECT_EQ(node_.CoreOf(hash).model().Counter(
                "user>>>" + hash + ">>>traffic>>>uplink"),
            2 * kMiB);
}

TEST_F(CountersTest, ARestartGoesOnFromTheCountersItKept) {
  GiveAll();
  ASSERT_TRUE(AllBilled()) << Billed() << " of " << given_;
  ASSERT_TRUE(node_.StopTarn());
  GiveAll();
  ASSERT_TRUE(node_.StartTarn());
  EXPECT_TRUE(AllBilled()) << Billed() << " of " << given_;
  WaitForTicks(2);
  EXPECT_EQ(Billed(), given_);
  EXPECT_EQ(node_.tarn().Count({kMsg + "counters taken as the starting point\""}),
            0u)
      << node_.tarn().Tail();
}

// A stop lets the reports under way end, then writes the state: nothing is
// lost and nothing is billed twice across the restart.
TEST_F(CountersTest, AStopDuringATickLosesNothingAndBillsNothingTwice) {
  GiveAll();
  ASSERT_TRUE(AllBilled()) << Billed() << " of " << given_;
  node_.cache().SetFault("SetUsage", devcache::Fault::Delay(300ms));
  GiveAll();
  const uint64_t queries = node_.core(0).RequestCount(coresim::Method::kQueryStats);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return node_.core(0).RequestCount(coresim::Method::kQueryStats) >
               queries;
      },
      5s));
  ASSERT_TRUE(node_.StopTarn()) << node_.tarn().Err();
  node_.cache().ClearFaults();
  GiveAll();
  ASSERT_TRUE(node_.StartTarn());
  EXPECT_TRUE(AllBilled()) << Billed() << " of " << given_;
  WaitForTicks(2);
  EXPECT_EQ(Billed(), given_);
  EXPECT_EQ(node_.tarn().Count({kUnknown}), 0u) << node_.tarn().Tail();
}

// Killed between a report's sending and the file's next writing, tarn
// cannot know whether the report was applied: it says so after the restart
// and never sends it again. Everything else is billed exactly once.
TEST_F(CountersTest, KilledAtAnyMomentNothingIsBilledTwice) {
  std::mt19937 random(std::random_device{}());
  double unknown = 0;
  for (int run = 0; run < 5; ++run) {
    GiveAll();
    // Anywhere within a tick or two (300 ms each).
    std::this_thread::sleep_for(
        std::chrono::milliseconds(random() % 700));
    node_.tarn().Signal(SIGKILL);
    ASSERT_EQ(node_.tarn().Wait(10s), 128 + SIGKILL);
    unknown += UnknownBytes();
    ASSERT_TRUE(node_.StartTarn()) << node_.tarn().Tail();
  }
  GiveAll();
  ASSERT_TRUE(WaitUntil([&] { return Billed() + unknown >= given_; }, 10s));
  WaitForTicks(2);
  unknown += UnknownBytes();
  EXPECT_LE(Billed(), given_);
  EXPECT_GE(Billed() + unknown, given_) << Billed() << " billed, " << unknown
                                        << " unknown of " << given_;
}

}  // namespace
}  // namespace e2e
