// A core that takes requests in but stops answering (a frozen process):
// the other core's accounts go on being added and metered at every tick,
// and once the frozen core answers again its accounts are metered again,
// with no byte reported twice.
#include <map>
#include <string>
#include <vector>

#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

constexpr int kFreezeAccounts = 20;

class FreezeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start({.accounts = kFreezeAccounts,
                             .interval = "300ms",
                             .core_timeout = "1s"}))
        << node_.tarn().Tail();
    ASSERT_TRUE(WaitUntil([&] { return node_.UserCount() == kFreezeAccounts; }, 10s));
    for (int i = 0; i < kFreezeAccounts; ++i) {
      const std::string hash = MakeAccount(i).hash();
      (&node_.CoreOf(hash) == &frozen() ? frozen_ : healthy_).push_back(hash);
    }
    ASSERT_FALSE(healthy_.empty());
    ASSERT_FALSE(frozen_.empty());
  }

  coresim::Server& frozen() { return node_.core(1); }

  // One MiB of traffic for each of `hashes`, counted as given.
  void Give(const std::vector<std::string>& hashes) {
    for (const auto& hash : hashes) {
      ASSERT_TRUE(node_.CoreOf(hash).model().AddTraffic(hash, kMiB, 0));
      given_[hash] += kMiB;
    }
  }

  std::map<std::string, int> ReportsByHash() {
    std::map<std::string, int> counts;
    for (const auto& report : node_.cache().Reports()) ++counts[report.hash()];
    return counts;
  }

  // Whether every one of `hashes` has `more` reports beyond `before`.
  bool ReportedAgain(const std::vector<std::string>& hashes,
                     const std::map<std::string, int>& before, int more) {
    std::map<std::string, int> now = ReportsByHash();
    for (const auto& hash : hashes) {
      auto it = before.find(hash);
      if (now[hash] < (it == before.end() ? 0 : it->second) + more) {
        return false;
      }
    }
    return true;
  }

  double ReportedBytes(const std::string& hash) {
    return node_.cache().UsageOfHash(hash) * kMiB;
  }

  Node node_;
  std::vector<std::string> healthy_, frozen_;
  std::map<std::string, int64_t> given_;
};

TEST_F(FreezeTest, FrozenCoreHoldsUpOnlyItsOwnAccounts) {
  Give(frozen_);  // counted before the freeze, read during it or after
  frozen().Freeze();
  const std::map<std::string, int> at_freeze = ReportsByHash();
  const uint64_t adds_at_freeze =
      node_.core(0).RequestCount(coresim::Method::kAlterInbound);

  // Several ticks pass; each brings the healthy accounts' traffic, a report
  // and an addition for every one of them.
  for (int tick = 1; tick <= 4; ++tick) {
    Give(healthy_);
    ASSERT_TRUE(WaitUntil([&] { return ReportedAgain(healthy_, at_freeze, tick); },
                          10s))
        << "tick " << tick << " of the freeze\n"
        << node_.tarn().Tail();
  }
  // Trojan and VLESS for each account at each of the four ticks (the
  // additions follow the reports).
  EXPECT_TRUE(WaitUntil(
      [&] {
        return node_.core(0).RequestCount(coresim::Method::kAlterInbound) -
                   adds_at_freeze >=
               uint64_t{4 * 2} * healthy_.size();
      },
      5s));
  EXPECT_GT(frozen().Held(), 0u);

  // The core answers again: its accounts are metered at the next ticks.
  frozen().Thaw();
  const std::map<std::string, int> at_thaw = ReportsByHash();
  Give(frozen_);
  Give(healthy_);
  ASSERT_TRUE(WaitUntil([&] { return ReportedAgain(frozen_, at_thaw, 2); }, 10s))
      << node_.tarn().Tail();

  // Everything read is reported, once: the healthy core's traffic in full;
  // the frozen core's at most once (what requests that timed out read and
  // reset when the core woke is lost, never counted twice).
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& hash : healthy_) {
          if (ReportedBytes(hash) != static_cast<double>(given_[hash])) {
            return false;
          }
        }
        // The MiB given after the thaw, at least.
        for (const auto& hash : frozen_) {
          if (ReportedBytes(hash) < kMiB) return false;
        }
        return true;
      },
      10s));
  for (const auto& hash : healthy_) {
    EXPECT_EQ(ReportedBytes(hash), static_cast<double>(given_[hash])) << hash;
  }
  for (const auto& hash : frozen_) {
    EXPECT_LE(ReportedBytes(hash), static_cast<double>(given_[hash])) << hash;
  }
  EXPECT_TRUE(node_.tarn().Running());
  EXPECT_TRUE(frozen().faults().empty());
}

}  // namespace
}  // namespace e2e
