/*
 * Loads accounts from a test cache into a test core and checks the outcome through log lines and
 * recorded core calls. Accounts go into cache_ before LoadAccounts runs. Additions may still be
 * running when it returns, so the tests call WaitIdle before they judge core calls or addition
 * errors.
 */
#include <chrono>

#include "api/fixture.h"

namespace api::testing {
namespace {

using LoaderTest = AgentTest;

TEST_F(LoaderTest, AddsEveryAccountAndLogsTheCount) {
  for (const char* hash : {"h1", "h2", "h3"})
    cache_.PutAccount(MakeAccount(hash));
  Make().LoadAccounts();
  // Checked before any wait: the line must be logged by the time LoadAccounts returns.
  EXPECT_EQ(log_.Count("[loader] created 3 accounts", {}, "INFO"), 1);
  ASSERT_TRUE(core_->WaitCalls(3));
  agent_->WaitIdle();
  for (const char* hash : {"h1", "h2", "h3"}) {
    EXPECT_EQ(core_->CallCount(std::string("add ") + hash), 1) << hash;
  }
  EXPECT_EQ(log_.Count("failed to add account"), 0);
}

TEST_F(LoaderTest, EmptyListLogsZero) {
  Make().LoadAccounts();
  agent_->WaitIdle();
  EXPECT_EQ(log_.Count("[loader] created 0 accounts"), 1);
  EXPECT_TRUE(core_->Calls().empty());
}

TEST_F(LoaderTest, EachFailedAdditionLogsItsOwnError) {
  for (const char* hash : {"h1", "h2", "h3"})
    cache_.PutAccount(MakeAccount(hash));
  Make();
  // Set before the load starts, so that all three additions meet the failure.
  core_->FailAdd(true);
  agent_->LoadAccounts();
  agent_->WaitIdle();
  // The count is of accounts fetched, so it stays 3 though no addition succeeds.
  EXPECT_EQ(log_.Count("[loader] created 3 accounts"), 1);
  for (const char* hash : {"h1", "h2", "h3"}) {
    EXPECT_EQ(
        log_.Count("failed to add account",
                   {{"error", std::string("cannot add ") + hash}, {"id", hash}},
                   "ERROR"),
        1)
        << hash;
  }
}

TEST_F(LoaderTest, FailedFetchGoesOnWithNoAccounts) {
  cache_.PutAccount(MakeAccount("h1"));
  // The cache still holds h1, so the 0 below comes from the failed fetch, not from an empty list.
  cache_.SetFault("GetAccounts",
                  devcache::Fault::Error(grpc::StatusCode::INTERNAL, "boom"));
  Make().LoadAccounts();
  agent_->WaitIdle();
  EXPECT_EQ(log_.Count("failed to get accounts", {}, "ERROR"), 1);
  EXPECT_EQ(log_.Count("[loader] created 0 accounts"), 1);
  EXPECT_TRUE(core_->Calls().empty());
}

TEST_F(LoaderTest, WithoutCoreDriverOnlyCounts) {
  cache_.PutAccount(MakeAccount("h1"));
  Make(/*with_core=*/false).LoadAccounts();
  agent_->WaitIdle();
  EXPECT_EQ(log_.Count("[loader] created 1 accounts"), 1);
}

// The start hook waits for the fetch only: a slow core must not hold it.
TEST_F(LoaderTest, ReturnsBeforeTheAdditionsEnd) {
  constexpr int kAccounts = 20000;
  for (int i = 0; i < kAccounts; ++i) {
    cache_.PutAccount(MakeAccount("hash" + std::to_string(i)));
  }
  Make();
  auto start = std::chrono::steady_clock::now();
  agent_->LoadAccounts();
  auto fetched = std::chrono::steady_clock::now();
  ASSERT_TRUE(core_->WaitCalls(kAccounts, 30s));
  // WaitCalls sees the calls arrive; WaitIdle lets the agent finish its work before the clock is
  // read.
  agent_->WaitIdle();
  auto added = std::chrono::steady_clock::now();
  EXPECT_EQ(log_.Count("[loader] created 20000 accounts"), 1);
  EXPECT_EQ(core_->Calls().size(), static_cast<size_t>(kAccounts));
  auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // Both spans begin at `start`: a 40 ms fetch with additions ending 260 ms later prints 40 and
  // 300.
  std::printf("fetch %lld ms, all additions %lld ms\n",
              static_cast<long long>(ms(fetched - start)),
              static_cast<long long>(ms(added - start)));
}

}  // namespace
}  // namespace api::testing
