// The cores end up holding what the service wants, whatever order events,
// ticks, failures and restarts come in.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/node.h"
#include "e2e/releases.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {


// Waits until `ticks` more ticks have reported `listed` accounts each.
void WaitForTicks(Node& node, int ticks, int listed,
                  std::chrono::milliseconds timeout = 10s) {
  devcache::Server& cache = node.cache();
  ASSERT_TRUE(
      cache.WaitForReports(cache.ReportCount() + ticks * listed, timeout))
      << node.tarn().Tail();
}

// The first of `count` accounts that lives on `core`, counting from the end.
proto::Account LastAccountOn(Node& node, size_t core, int count) {
  for (int i = count - 1; i >= 0; --i) {
    proto::Account account = MakeAccount(i);
    if (&node.CoreOf(account.hash()) == &node.core(core)) return account;
  }
  return {};
}

// Each test runs against cores of a release of each ReceiverConfig layout
// and of either wording of the answers.
class ConvergeTest : public ::testing::TestWithParam<coresim::Version> {};

INSTANTIATE_TEST_SUITE_P(Releases, ConvergeTest, Releases(), ReleaseName);

// A usage answer that was on its way when the account was deactivated
// (allowed, since the service answered before it dropped the account) does
// not bring the account back, nor does any later tick.
TEST_P(ConvergeTest, ADeactivationWinsOverALateTickAnswer) {
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start()) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  devcache::Server& cache = node.cache();
  const std::string gone = MakeAccount(0).hash();
  cache.SetFault("SetUsage", devcache::Fault::AnswerLate(1500ms));
  // The reports of a tick are in; their answers come in 1.5 s.
  ASSERT_TRUE(cache.WaitForReports(cache.ReportCount() + 3, 5s));
  ASSERT_TRUE(cache.RemoveAccount(gone));
  cache.SendEvent("deactivate", gone);
  EXPECT_TRUE(WaitUntil([&] { return !node.HasUser(gone); }, 5s))
      << node.tarn().Tail();
  cache.ClearFaults();
  WaitForTicks(node, 3, 2);
  EXPECT_FALSE(node.HasUser(gone)) << node.tarn().Tail();
  EXPECT_EQ(node.UserCount(), 2u);
}

// An account dropped from the list without an event (the event was lost)
// is removed after two lists without it, the traffic on its counters is
// reported, and no later tick adds it back.
TEST_P(ConvergeTest, AnAccountDroppedWithoutAnEventIsRemovedAndBilled) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batched" : "per account");
    Node node({}, GetParam());
    ASSERT_TRUE(node.Start({.batch_stats = batch})) << node.tarn().Tail();
    ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
    const std::string gone = MakeAccount(1).hash();
    ASSERT_EQ(node.cache().UsageOfHash(gone), 0);
    // 4 MiB just before it leaves: read only by the final reading.
    ASSERT_TRUE(
        node.CoreOf(gone).model().AddTraffic(gone, 3 << 20, 1 << 20));
    ASSERT_TRUE(node.cache().RemoveAccount(gone));
    EXPECT_TRUE(node.tarn().WaitFor(
        {kMsg + "account no longer listed\"", "\"id\":\"" + gone + "\""}, 1,
        5s))
        << node.tarn().Tail();
    EXPECT_TRUE(WaitUntil([&] { return !node.HasUser(gone); }, 5s));
    EXPECT_TRUE(
        WaitUntil([&] { return node.cache().UsageOfHash(gone) == 4; }, 5s))
        << node.cache().UsageOfHash(gone) << " MiB billed";
    WaitForTicks(node, 2, 2);
    EXPECT_FALSE(node.HasUser(gone));
    EXPECT_EQ(node.cache().UsageOfHash(gone), 4);  // and not twice
  }
}

// A list that cannot be fetched says nothing: nothing is removed.
TEST_P(ConvergeTest, AFailedListRemovesNothing) {
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start()) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  node.cache().SetFault("GetAccounts", devcache::Fault::Error(
                                           grpc::StatusCode::INTERNAL, "down"));
  const std::string failed = kMsg + "failed to get accounts\"";
  ASSERT_TRUE(node.tarn().WaitFor({failed}, 3, 5s));
  EXPECT_EQ(node.UserCount(), 3u);
  EXPECT_EQ(node.tarn().Count({kMsg + "account no longer listed\""}), 0u);
  node.cache().ClearFaults();
  WaitForTicks(node, 2, 3);
  EXPECT_EQ(node.UserCount(), 3u);
}

// New credentials replace the users made of the old ones: the old
// credential no longer works on the core.
TEST_P(ConvergeTest, ChangedCredentialsReplaceTheUsers) {
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start({.shadowsocks = true})) << node.tarn().Tail();
  proto::Account account = MakeAccount(0);
  account.set_port(FreePort());
  node.cache().PutAccount(account);
  coresim::Model& core = node.CoreOf(account.hash()).model();
  const std::string& hash = account.hash();
  ASSERT_TRUE(WaitUntil([&] { return !core.Ports(hash).empty(); }, 5s))
      << node.tarn().Tail();

  const uint32_t new_port = FreePort();
  account.set_password("rotated");
  account.set_uuid("0f0e0d0c-0b0a-4908-8706-050403020100");
  account.set_port(new_port);
  node.cache().PutAccount(account);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return core.Secret(kTrojanTag, hash) == "rotated" &&
               core.Secret(kVlessTag, hash) == account.uuid() &&
               core.Ports(hash) == std::vector<uint32_t>{new_port};
      },
      5s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.tarn().WaitFor(
      {kMsg + "account changed\"", "\"id\":\"" + hash + "\""}, 1, 1s));
}

// A removal whose step failed is completed at the next tick: only the
// step that failed is sent again.
TEST_P(ConvergeTest, ARemovalStepThatFailedIsCompletedAtTheNextTick) {
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start({.shadowsocks = true})) << node.tarn().Tail();
  proto::Account account = MakeAccount(0);
  account.set_port(FreePort());
  node.cache().PutAccount(account);
  coresim::Server& core = node.CoreOf(account.hash());
  const std::string& hash = account.hash();
  ASSERT_TRUE(WaitUntil([&] { return !core.model().Ports(hash).empty(); }, 5s));

  core.Fail(coresim::Method::kRemoveInbound,
            grpc::Status(grpc::StatusCode::UNAVAILABLE, "a moment"), 1);
  ASSERT_TRUE(node.cache().RemoveAccount(hash));
  node.cache().SendEvent("deactivate", hash);
  ASSERT_TRUE(node.tarn().WaitFor(
      {kMsg + "failed to remove account\"", "a moment"}, 1, 5s))
      << node.tarn().Tail();
  EXPECT_FALSE(node.HasUser(hash));
  // The inbound is still there unless a tick has sent its removal again
  // since (on a slow machine the next tick may come before this look).
  const bool still_there = !core.model().Ports(hash).empty();
  if (core.RequestCount(coresim::Method::kRemoveInbound) == 1) {
    EXPECT_TRUE(still_there);
  }
  EXPECT_TRUE(WaitUntil([&] { return core.model().Ports(hash).empty(); }, 5s))
      << node.tarn().Tail();
  EXPECT_EQ(core.RequestCount(coresim::Method::kRemoveInbound), 2u);
}

// Events run from the start: a deactivation that comes while the start-up
// load has not reached its account yet stays applied.
TEST_P(ConvergeTest, ADeactivationDuringTheLoadStaysApplied) {
  constexpr int kAccounts = 400;  // beyond one core's window of additions
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start({.accounts = kAccounts})) << node.tarn().Tail();
  ASSERT_TRUE(
      WaitUntil([&] { return node.UserCount() == kAccounts; }, 20s));
  ASSERT_TRUE(node.StopTarn());
  const proto::Account last = LastAccountOn(node, 0, kAccounts);
  ASSERT_FALSE(last.hash().empty());
  // A marker on the other core: events are taken in order, so once it is
  // there, the deactivation has been taken too.
  proto::Account marker = MakeAccount(kAccounts);
  for (int i = kAccounts + 1; &node.CoreOf(marker.hash()) != &node.core(1);
       ++i) {
    marker = MakeAccount(i);
  }
  node.cache().PutAccount(marker);
  // Core 0 takes the load's additions in but answers none yet.
  node.core(0).Freeze();
  ASSERT_TRUE(node.StartTarn()) << node.tarn().Tail();
  ASSERT_TRUE(node.cache().RemoveAccount(last.hash()));
  node.cache().SendEvent("deactivate", last.hash());
  node.cache().SendEvent("activate", marker.hash());
  ASSERT_TRUE(WaitUntil([&] { return node.HasUser(marker.hash()); }, 10s))
      << node.tarn().Tail();
  node.core(0).Thaw();
  ASSERT_TRUE(
      WaitUntil([&] { return !node.HasUser(last.hash()); }, 10s))
      << node.tarn().Tail();
  // 800 reports: room for a sanitizer build on a busy machine.
  WaitForTicks(node, 2, kAccounts, 60s);
  EXPECT_FALSE(node.HasUser(last.hash()));
}

// The cores outlive tarn: an account that left the list while tarn was
// stopped is removed after the restart (the state file says it was held).
TEST_P(ConvergeTest, ARestartRemovesAnAccountThatLeftMeanwhile) {
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start({.state_file = node.dir() + "/state"}))
      << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  // The second tick's reports go after the first tick saved the state.
  WaitForTicks(node, 2, 3);
  ASSERT_TRUE(node.StopTarn());
  const std::string gone = MakeAccount(2).hash();
  ASSERT_TRUE(node.cache().RemoveAccount(gone));
  ASSERT_TRUE(node.StartTarn()) << node.tarn().Tail();
  EXPECT_TRUE(WaitUntil([&] { return !node.HasUser(gone); }, 5s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.tarn().WaitFor(
      {kMsg + "account no longer listed\"", "\"id\":\"" + gone + "\""}, 1,
      1s));
  // The others stay; on a core that cannot list its users, each is made
  // again once after the restart (its data unknown), so it may be away for
  // a moment.
  EXPECT_TRUE(WaitUntil([&] { return node.UserCount() == 2u; }, 5s))
      << node.tarn().Tail();
  WaitForTicks(node, 2, 2);
  EXPECT_EQ(node.UserCount(), 2u);
}

// A service that keeps a deactivated account listed (its quota is used
// up): the allowed answer that was on its way when the deactivation came
// arrives after a newer list that still holds the account, and the account
// stays off the core all along.
TEST_P(ConvergeTest, ADeactivationHoldsWhileTheServiceKeepsTheAccountListed) {
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start()) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  devcache::Server& cache = node.cache();
  const proto::Account account = MakeAccount(0);
  cache.SetFault("SetUsage", devcache::Fault::AnswerLate(1500ms));
  // The reports of a tick are in, answered "allowed"; the answers come in
  // 1.5 s, after the lists of the next ticks.
  ASSERT_TRUE(cache.WaitForReports(cache.ReportCount() + 3, 5s));
  cache.PutAccount(account, /*quota_mib=*/0);  // listed, no longer allowed
  cache.SendEvent("deactivate", account.hash());
  ASSERT_TRUE(WaitUntil([&] { return !node.HasUser(account.hash()); }, 5s))
      << node.tarn().Tail();
  const uint64_t reports = cache.ReportCount();
  // Until well after the late answers came, and the ticks after them.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < until) {
    back = node.HasUser(account.hash());
    if (!back) std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(back) << "added again\n" << node.tarn().Tail();
  EXPECT_GT(cache.ReportCount(), reports);  // ticks went on
  cache.ClearFaults();
  WaitForTicks(node, 2, 3);
  EXPECT_FALSE(node.HasUser(account.hash()));
  EXPECT_EQ(node.UserCount(), 2u);
}

// An account the service no longer allows costs one report per tick: its
// removal is asked for at every tick, but only the one that removed its
// users is followed by a final reading.
TEST_P(ConvergeTest, ANotAllowedAccountIsReportedOncePerTick) {
  Node node({}, GetParam());
  ASSERT_TRUE(node.Start()) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  devcache::Server& cache = node.cache();
  const proto::Account refused = MakeAccount(1);
  cache.PutAccount(refused, /*quota_mib=*/0);
  ASSERT_TRUE(WaitUntil([&] { return !node.HasUser(refused.hash()); }, 5s))
      << node.tarn().Tail();
  WaitForTicks(node, 1, 3);  // the removal and its final reading are behind
  const auto count = [&](const std::string& hash) {
    size_t n = 0;
    for (const proto::SetUsageRequest& report : cache.Reports()) {
      n += report.hash() == hash ? 1 : 0;
    }
    return n;
  };
  const size_t served = count(MakeAccount(0).hash());
  const size_t removed = count(refused.hash());
  constexpr size_t kTicks = 6;  // as many reports of a served account
  ASSERT_TRUE(WaitUntil(
      [&] { return count(MakeAccount(0).hash()) >= served + kTicks; }, 10s))
      << node.tarn().Tail();
  // The tick under way may have reported one and not the other yet.
  EXPECT_LE(count(refused.hash()) - removed, kTicks + 1)
      << node.tarn().Tail();
  EXPECT_FALSE(node.HasUser(refused.hash()));
}

}  // namespace
}  // namespace e2e
