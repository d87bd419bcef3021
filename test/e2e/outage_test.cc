// The node when its outside services go away and come back: the cache
// service restarted on the same port, a core stopped and started again.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "e2e/node.h"
#include "process/proc.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {


// A spinning agent takes a whole core; a waiting one little. Sanitizers
// multiply the little (gRPC's timers and the failed ticks), so their
// builds get more room, still far below a spin.
constexpr double kIdleShare = kSanitized ? 0.5 : 0.3;

TEST(OutageTest, CacheServiceRestartIsFollowedAndCostsLittleCpuMeanwhile) {
  Node node;
  ASSERT_TRUE(node.Start()) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  devcache::Server& cache = node.cache();

  cache.Stop();
  ASSERT_TRUE(node.tarn().WaitFor({kMsg + "failed to receive events\""}, 1, 5s))
      << node.tarn().Tail();
  // The agent has nothing to do while the service is away: it must wait,
  // not spin on the stream or the ticks.
  const pid_t tarn = node.tarn().pid();
  const double cpu_before = process::CpuSeconds(tarn).value_or(0);
  const auto outage_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);  // the window being measured
  const double outage = std::chrono::duration<double>(
                            std::chrono::steady_clock::now() - outage_start)
                            .count();
  const double share =
      (process::CpuSeconds(tarn).value_or(0) - cpu_before) / outage;
  EXPECT_LT(share, kIdleShare)
      << "CPU share of one core while the service is away";
  ::testing::Test::RecordProperty("outage_cpu_percent",
                                  static_cast<int>(share * 100));
  EXPECT_GE(node.tarn().Count({kMsg + "failed to get accounts\""}), 1u);

  const uint64_t reports_before = cache.ReportCount();
  ASSERT_TRUE(cache.Start(cache.target()).ok());
  ASSERT_TRUE(cache.WaitForSubscribers(1, 10s)) << node.tarn().Tail();
  EXPECT_EQ(cache.Subscribers(), 1u);

  // Events after the restart are applied: a new account comes...
  const proto::Account added = MakeAccount(3);
  cache.PutAccount(added);
  cache.SendEvent("activate", added.hash());
  EXPECT_TRUE(WaitUntil([&] { return node.HasUser(added.hash()); }, 5s));
  // ...and a removed one goes, for good: a tick that listed it before the
  // event does not bring it back.
  const std::string removed = MakeAccount(0).hash();
  ASSERT_TRUE(cache.RemoveAccount(removed));
  cache.SendEvent("deactivate", removed);
  EXPECT_TRUE(WaitUntil([&] { return !node.HasUser(removed); }, 5s))
      << node.tarn().Tail();
  ASSERT_TRUE(cache.WaitForReports(cache.ReportCount() + 2 * 3, 5s));
  EXPECT_FALSE(node.HasUser(removed)) << node.tarn().Tail();
  // The ticks fetch the accounts again and report all four.
  EXPECT_TRUE(cache.WaitForReports(reports_before + 4, 5s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.tarn().Running());
}

// Removes `hash` from `inbound` of the core directly, as a restarted core
// that lost its users would have it.
void DropUser(coresim::Server& core, const std::string& inbound,
              const std::string& hash) {
  xray::app::proxyman::command::RemoveUserOperation remove;
  remove.set_email(hash);
  xray::app::proxyman::command::AlterInboundRequest request;
  request.set_tag(inbound);
  request.mutable_operation()->set_type(remove.GetTypeName());
  request.mutable_operation()->set_value(remove.SerializeAsString());
  ASSERT_TRUE(core.model().AlterInbound(request).ok());
}

TEST(OutageTest, CoreDownThenUpGetsItsUsersBackAtTheNextTick) {
  Node node;
  ASSERT_TRUE(node.Start()) << node.tarn().Tail();
  const std::string lost = MakeAccount(0).hash();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  coresim::Server& core = node.CoreOf(lost);

  core.Stop();
  DropUser(core, kVlessTag, lost);
  DropUser(core, kTrojanTag, lost);
  // Changes pushed while the core is away fail, and say so.
  const proto::Account fresh = MakeAccount(3);
  node.cache().PutAccount(fresh);
  node.cache().SendEvent("activate", lost);
  EXPECT_TRUE(node.tarn().WaitFor(
      {kMsg + "failed to add account\"", "\"error\":\""}, 1, 5s))
      << node.tarn().Tail();
  // After the addition's end, the service drops the account. It stops
  // listing it first: a list asked for after the deactivation would make
  // it a member again, and the removal would rightly not be sent.
  ASSERT_TRUE(node.cache().RemoveAccount(lost));
  node.cache().SendEvent("deactivate", lost);
  EXPECT_TRUE(node.tarn().WaitFor(
      {kMsg + "failed to remove account\"", "\"error\":\""}, 1, 5s))
      << node.tarn().Tail();
  // Two ticks pass with the core away (three accounts listed).
  const uint64_t reports = node.cache().ReportCount();
  ASSERT_TRUE(node.cache().WaitForReports(reports + 6, 5s));
  EXPECT_FALSE(node.HasUser(lost));

  // The service wants it again: the ticks add it once the core is back.
  node.cache().PutAccount(MakeAccount(0));
  ASSERT_TRUE(core.Start().ok());
  EXPECT_TRUE(WaitUntil([&] { return node.HasUser(lost); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return node.HasUser(fresh.hash()); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return node.UserCount() == 4; }, 5s));
  const std::vector<std::string> trojan = core.model().Users(kTrojanTag);
  EXPECT_NE(std::find(trojan.begin(), trojan.end(), lost), trojan.end());
  EXPECT_TRUE(core.faults().empty());
  EXPECT_TRUE(node.tarn().Running());
}

}  // namespace
}  // namespace e2e
