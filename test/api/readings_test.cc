// Batched readings of one core are billed in the order they were asked for,
// whatever order their answers come in: a late answer neither escapes a
// removed account's final reading nor looks like a counter that started
// again.
#include <map>
#include <string>

#include "api/fixture.h"

namespace api::testing {
namespace {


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

// A query that failed part way (a later piece refused) read some counters:
// read with reset they are gone from the core and billed; read without,
// they are still on it, and the next reading bills them once.
TEST_F(ReadingsTest, WhatAFailedQueryReadIsBilledOnce) {
  for (bool by_difference : {false, true}) {
    SCOPED_TRACE(by_difference ? "without reset" : "with reset");
    config_.Metrics.StateFile = by_difference ? dir_.File("state") : "";
    const std::string hash = by_difference ? "h2" : "h1";
    cache_.PutAccount(MakeAccount(hash));
    Make();
    size_t n = 0;
    ASSERT_TRUE(Tick(++n));
    core_->AnswerQuery(n - 1, {{hash, 1 * kMiB}});  // without: the start
    agent_->WaitIdle();
    ASSERT_TRUE(Tick(++n));
    core_->AnswerQuery(n - 1, {{hash, 3 * kMiB}},
                       absl::UnavailableError("a later piece failed"));
    agent_->WaitIdle();
    EXPECT_TRUE(log_.WaitFor("failed to query stats"));
    ASSERT_TRUE(Tick(++n));
    core_->AnswerQuery(n - 1, {{hash, by_difference ? 3 * kMiB : 0}});
    agent_->WaitIdle();
    EXPECT_EQ(cache_.UsageOfHash(hash), by_difference ? 2 : 4) << log_.Dump();
    TearDown();
    cache_.RemoveAccount(hash);
  }
}

}  // namespace
}  // namespace api::testing
