// Metering by core with both options on (metrics.batchStats and
// metrics.resync): one traffic query and one uptime request per core and
// tick, every byte billed once, no provisioning while nothing changes, a
// restarted core healed at the next tick.
#include <chrono>
#include <string>

#include "api/core/core.h"
#include "e2e/node.h"
#include "gtest/gtest.h"
#include "state/database.h"

namespace e2e {
namespace {

constexpr int kBatchAccounts = 6;

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start({.accounts = kBatchAccounts,
                             .interval = "300ms",
                             .batch_stats = true,
                             .resync = "1h"}))
        << node_.tarn().Tail();
    ASSERT_TRUE(WaitUntil([&] { return node_.UserCount() == kBatchAccounts; }, 10s));
  }

  void Give(int i) {
    const std::string hash = MakeAccount(i).hash();
    ASSERT_TRUE(node_.CoreOf(hash).model().AddTraffic(hash, kMiB, 2 * kMiB));
    given_ += 3 * kMiB;
  }

  double Billed() {
    double total = 0;
    for (int i = 0; i < kBatchAccounts; ++i) {
      total += node_.cache().UsageOfHash(MakeAccount(i).hash()) * kMiB;
    }
    return total;
  }

  // Waits until `n` more ticks have reported every listed account.
  void WaitForTicks(int n, int listed = kBatchAccounts) {
    const uint64_t reports = node_.cache().ReportCount();
    ASSERT_TRUE(node_.cache().WaitForReports(reports + n * listed, 10s))
        << node_.tarn().Tail() << node_.tarn().Err();
  }

  // On a slow machine the first tick may meet the start-up load's additions
  // still under way; such overlapping results are not trusted, and the next
  // tick adds those accounts once more (the core answers that they are
  // there); so may one that met an event's request under way. Waits until
  // two ticks' reports pass without provisioning (an account's addition or
  // removal follows its report, so one tick's reports may end before it);
  // returns the count.
  uint64_t WaitForSettledProvisioning() {
    uint64_t provisioning = Provisioning();
    for (int settle = 0; settle < 10; ++settle) {
      WaitForTicks(2);
      const uint64_t now = Provisioning();
      if (now == provisioning) break;
      provisioning = now;
    }
    return provisioning;
  }

  uint64_t Count(size_t core, coresim::Method method) {
    return node_.core(core).RequestCount(method);
  }
  // Requests that add or remove users, over both cores.
  uint64_t Provisioning() {
    uint64_t n = 0;
    for (size_t core = 0; core < 2; ++core) {
      n += Count(core, coresim::Method::kAlterInbound) +
           Count(core, coresim::Method::kAddInbound) +
           Count(core, coresim::Method::kRemoveInbound);
    }
    return n;
  }

  Node node_;
  double given_ = 0;
};

TEST_F(BatchTest, OneQueryPerCoreAndTickAndNothingProvisionedTwice) {
  const uint64_t provisioning = WaitForSettledProvisioning();
  uint64_t queries[2], uptimes[2];
  for (size_t core = 0; core < 2; ++core) {
    queries[core] = Count(core, coresim::Method::kQueryStats);
    uptimes[core] = Count(core, coresim::Method::kGetSysStats);
  }
  const auto start = std::chrono::steady_clock::now();
  WaitForTicks(4);
  // Ticks come at most once per interval (300 ms); on a slow machine the
  // four ticks' reports may take more ticks than four.
  const auto ticks = static_cast<uint64_t>(
      (std::chrono::steady_clock::now() - start) / 300ms + 2);
  for (size_t core = 0; core < 2; ++core) {
    SCOPED_TRACE(core);
    const uint64_t q =
        Count(core, coresim::Method::kQueryStats) - queries[core];
    const uint64_t u =
        Count(core, coresim::Method::kGetSysStats) - uptimes[core];
    EXPECT_GE(q, 4u);
    EXPECT_LE(q, ticks);
    // One query beside each uptime request, the one of each tick: never one
    // per account (three per core here).
    EXPECT_LE(q, u + 1);
    EXPECT_LE(u, q + 1);
    EXPECT_EQ(Count(core, coresim::Method::kGetStats), 0u);
  }
  EXPECT_EQ(Provisioning(), provisioning) << "provisioned though unchanged";
}

TEST_F(BatchTest, EveryByteIsBilledOnceAlsoAcrossFailedReports) {
  for (int i = 0; i < kBatchAccounts; ++i) Give(i);
  WaitForTicks(1);
  // A tick whose reports are refused, surely unapplied: carried over.
  node_.cache().SetFault(
      "SetUsage",
      devcache::Fault::Error(grpc::StatusCode::FAILED_PRECONDITION, "not now"));
  for (int i = 0; i < kBatchAccounts; ++i) Give(i);
  const std::string failed = kMsg + "failed to update traffic\"";
  const size_t failures = node_.tarn().Count({failed});
  ASSERT_TRUE(node_.tarn().WaitFor({failed}, failures + kBatchAccounts, 10s));
  node_.cache().ClearFaults();
  // An account that leaves the list is removed from its core, and the
  // traffic on its counters then is billed all the same (the next query
  // holds it); listed again, it is served again.
  const proto::Account away = MakeAccount(kBatchAccounts - 1);
  Give(kBatchAccounts - 1);
  ASSERT_TRUE(node_.cache().RemoveAccount(away.hash()));
  ASSERT_TRUE(node_.tarn().WaitFor(
      {kMsg + "account no longer listed\"", away.hash()}, 1, 10s))
      << node_.tarn().Tail();
  EXPECT_TRUE(WaitUntil([&] { return !node_.HasUser(away.hash()); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return Billed() == given_; }, 10s))
      << Billed() << " billed of " << given_;
  node_.cache().PutAccount(away);
  EXPECT_TRUE(WaitUntil([&] { return node_.HasUser(away.hash()); }, 5s));
  WaitForTicks(2);
  EXPECT_EQ(Billed(), given_);  // and not twice
  EXPECT_EQ(node_.tarn().Count({kMsg + "usage report outcome unknown\""}), 0u);
  EXPECT_EQ(Count(0, coresim::Method::kGetStats) +
                Count(1, coresim::Method::kGetStats),
            0u);
}

TEST_F(BatchTest, ARestartedCoreIsHealedAtTheNextTick) {
  coresim::Server& core = node_.core(0);
  const size_t held = core.model().Users(kVlessTag).size();
  ASSERT_GT(held, 0u);
  // tarn must have read an uptime above 0 for the restart to show.
  ASSERT_TRUE(WaitUntil([&] { return core.Uptime() >= 2; }, 5s));
  const uint64_t uptimes = Count(0, coresim::Method::kGetSysStats);
  ASSERT_TRUE(WaitUntil(
      [&] { return Count(0, coresim::Method::kGetSysStats) > uptimes; }, 5s));
  ASSERT_TRUE(core.Restart().ok());
  EXPECT_EQ(core.model().Users(kVlessTag).size(), 0u);
  // Healed by the next tick (300 ms), with room for a slow machine.
  EXPECT_TRUE(WaitUntil(
      [&] { return core.model().Users(kVlessTag).size() == held; }, 3s))
      << node_.tarn().Tail();
  EXPECT_EQ(node_.UserCount(), static_cast<size_t>(kBatchAccounts));
}

TEST_F(BatchTest, ARefusedAccountIsRemovedOnceAndAddedWhenAllowedAgain) {
  const proto::Account account = MakeAccount(0);
  node_.cache().PutAccount(account, 0.0);  // no quota left: refused
  ASSERT_TRUE(WaitUntil([&] { return !node_.HasUser(account.hash()); }, 5s));
  const std::string removed = kMsg + "user removed\"";
  const uint64_t provisioning = WaitForSettledProvisioning();
  WaitForTicks(3);
  EXPECT_EQ(Provisioning(), provisioning) << "removed again";
  EXPECT_EQ(node_.tarn().Count({removed}), 1u);
  EXPECT_EQ(node_.tarn().Count({kMsg + "failed to remove account\""}), 0u);
  node_.cache().PutAccount(account);  // allowed again
  EXPECT_TRUE(WaitUntil([&] { return node_.HasUser(account.hash()); }, 3s));
}

// An addition or removal refused because the user is there (gone) already
// leaves the wanted state known: the next ticks send nothing for it.
TEST_F(BatchTest, AUserFoundThereAlreadyIsNotProvisionedAgain) {
  const uint64_t before = WaitForSettledProvisioning();
  // The event's addition of a user that is there fails ("already exists").
  const std::string not_added = kMsg + "failed to add account\"";
  node_.cache().SendEvent("activate", MakeAccount(1).hash());
  ASSERT_TRUE(node_.tarn().WaitFor({not_added}, 1, 5s)) << node_.tarn().Tail();
  // A refused account is removed by a tick; the event's removal of it then
  // fails ("not found").
  const proto::Account refused = MakeAccount(2);
  node_.cache().PutAccount(refused, 0.0);
  ASSERT_TRUE(WaitUntil([&] { return node_.HoldsNone(refused.hash()); }, 5s));
  const std::string not_removed = kMsg + "failed to remove account\"";
  node_.cache().SendEvent("deactivate", refused.hash());
  ASSERT_TRUE(node_.tarn().WaitFor({not_removed}, 1, 5s))
      << node_.tarn().Tail();
  // Two requests each (Trojan and VLESS): the event's addition, the tick's
  // removal and the event's removal. A tick that met an event's request
  // under way may add one more round.
  const uint64_t settled = WaitForSettledProvisioning();
  EXPECT_GE(settled, before + 6);
  const size_t failures =
      node_.tarn().Count({not_added}) + node_.tarn().Count({not_removed});
  WaitForTicks(3);
  EXPECT_EQ(Provisioning(), settled) << "provisioned again";
  EXPECT_EQ(node_.tarn().Count({not_added}) + node_.tarn().Count({not_removed}),
            failures);
  EXPECT_FALSE(node_.HasUser(refused.hash()));
  EXPECT_TRUE(node_.HasUser(MakeAccount(1).hash()));
}

// metrics.resync alone: each account still reads its own counters.
TEST(ResyncAloneTest, MetersEachAccountAndProvisionsNothingTwice) {
  Node node;
  ASSERT_TRUE(
      node.Start({.accounts = kBatchAccounts, .interval = "300ms", .resync = "1h"}))
      << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == kBatchAccounts; }, 10s));
  ASSERT_TRUE(node.cache().WaitForReports(kBatchAccounts, 10s));
  const auto provisioning = [&] {
    uint64_t n = 0;
    for (size_t core = 0; core < 2; ++core) {
      n += node.core(core).RequestCount(coresim::Method::kAlterInbound) +
           node.core(core).RequestCount(coresim::Method::kAddInbound);
    }
    return n;
  };
  const uint64_t provisioned = provisioning();
  const proto::Account account = MakeAccount(1);
  ASSERT_TRUE(node.CoreOf(account.hash())
                  .model()
                  .AddTraffic(account.hash(), kMiB, 2 * kMiB));
  EXPECT_TRUE(WaitUntil(
      [&] { return node.cache().UsageOfHash(account.hash()) == 3; }, 10s))
      << node.tarn().Tail();
  EXPECT_EQ(provisioning(), provisioned) << "provisioned though unchanged";
  EXPECT_EQ(node.core(0).RequestCount(coresim::Method::kQueryStats) +
                node.core(1).RequestCount(coresim::Method::kQueryStats),
            0u);
}

// A user the operator put on a core (an e-mail that is no account hash) is
// not the agent's: batched readings with a state file (without reset)
// neither bill it, nor keep its traffic as pending, nor touch its counters.
TEST(OperatorsUserTest, BatchedReadingsLeaveItsCountersAlone) {
  Node node;
  ASSERT_TRUE(node.Start({.state_file = node.dir() + "/state",
                          .batch_stats = true}))
      << node.tarn().Tail();
  const std::string user = "ops@example.org";
  const std::string uplink = "user>>>" + user + ">>>traffic>>>uplink";
  for (size_t core = 0; core < 2; ++core) {
    node.core(core).model().SetCounter(uplink, 5 * kMiB);
  }
  const uint64_t reports = node.cache().ReportCount();
  ASSERT_TRUE(node.cache().WaitForReports(reports + 3 * 3, 10s))
      << node.tarn().Tail();
  for (size_t core = 0; core < 2; ++core) {
    EXPECT_EQ(node.core(core).model().Counter(uplink), 5 * kMiB) << core;
  }
  const std::string as_account = core::HashText(core::KeyOf(user));
  EXPECT_EQ(node.cache().UsageOfHash(as_account), 0);
  ASSERT_TRUE(node.StopTarn());
  absl::StatusOr<state::State> kept = state::ReadDatabase(node.dir() + "/state");
  ASSERT_TRUE(kept.ok()) << kept.status();
  for (const state::Pending& pending : kept->accounts) {
    EXPECT_NE(pending.key, as_account) << "kept as an account's traffic";
  }
  for (const state::CoreCounters& core : kept->counters) {
    for (const state::Counter& counter : core.counters) {
      EXPECT_NE(counter.key, as_account) << "its counter kept";
    }
  }
}

}  // namespace
}  // namespace e2e
