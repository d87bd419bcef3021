// Batched readings of one core are billed in the order they were asked for,
// whatever order their answers come in: a late answer neither escapes a
// removed account's final reading nor looks like a counter that started
// again.
#include <map>
#include <string>

#include "api/fixture.h"

namespace api::testing {
namespace {

constexpr int64_t kMiB = 1 << 20;

class ReadingsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    config_.Metrics.BatchStats = true;
  }
  // One tick; true once its traffic query (the `n`th in all) was sent.
  bool Tick(size_t n) {
    agent_->Tick();
    return core_->WaitQueries(n);
  }
};

// The reading that holds a removed account's last traffic is answered
// after the reading its final report is taken at.
TEST_F(ReadingsTest, ALateAnswerStillReachesTheFinalReport) {
  cache_.PutAccount(MakeAccount("kept"));
  cache_.PutAccount(MakeAccount("gone"));
  Make();
  agent_->LoadAccounts();
  ASSERT_TRUE(cache_.RemoveAccount("gone"));
  ASSERT_TRUE(Tick(1));  // the first list without it
  ASSERT_TRUE(Tick(2));  // the second: removed, its final reading waits
  ASSERT_TRUE(log_.WaitFor("account no longer listed", {{"id", "gone"}}));
  core_->AnswerQuery(1, {});
  core_->AnswerQuery(0, {{"gone", 4 * kMiB}});
  agent_->WaitIdle();
  EXPECT_EQ(cache_.UsageOfHash("gone"), 4) << log_.Dump();
  EXPECT_EQ(log_.Count("dropped unreported traffic"), 0);
}

// Counters read without reset (a state file): the newer reading answered
// first must not make the older one look like a core that started again.
TEST_F(ReadingsTest, CountersReadWithoutResetAreTakenInOrder) {
  config_.Metrics.StateFile = dir_.File("state");
  cache_.PutAccount(MakeAccount("h1"));
  Make();
  ASSERT_TRUE(Tick(1));
  core_->AnswerQuery(0, {{"h1", 1 * kMiB}});  // the starting point
  agent_->WaitIdle();
  ASSERT_TRUE(Tick(2));
  ASSERT_TRUE(Tick(3));
  core_->AnswerQuery(2, {{"h1", 4 * kMiB}});
  core_->AnswerQuery(1, {{"h1", 2 * kMiB}});
  agent_->WaitIdle();
  ASSERT_TRUE(Tick(4));  // carries what waited for h1's report
  core_->AnswerQuery(3, {{"h1", 4 * kMiB}});
  agent_->WaitIdle();
  EXPECT_EQ(cache_.UsageOfHash("h1"), 3) << log_.Dump();
}

}  // namespace
}  // namespace api::testing
