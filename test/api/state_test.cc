// The agent with a state file: OpenVPN readings and unreported traffic
// outlive the agent, and a file it cannot use costs only a log line.
#include "state/state.h"

#include <fstream>
#include <string>

#include "api/fixture.h"

namespace api::testing {
namespace {


class StateFileTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    config_.Metrics.StateFile = dir_.File("state");
  }
  // Runs the agent until `done` holds, then stops it and drops it.
  void RunUntil(const std::function<bool()>& done) {
    Make(/*with_core=*/false);
    StartMetrics();
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !done() && std::chrono::steady_clock::now() < end;) {
      cache_.WaitForReports(cache_.ReportCount() + 1, 100ms);
    }
    EXPECT_TRUE(done()) << log_.Dump();
    StopMetrics();
    agent_.reset();
  }
};

TEST_F(StateFileTest, ARestartCountsEverySessionOnceAndKeepsFailedReports) {
  WriteStatus({{"alice", kMiB, kMiB}, {"bob", kMiB, kMiB}});
  cache_.SetFault(
      "SetUsage:bob",
      devcache::Fault::Error(grpc::StatusCode::FAILED_PRECONDITION, "refused"));
  // Two failures of bob: the tick of the first one has saved its state.
  RunUntil([&] {
    return cache_.UsageOfUsername("alice") == 2 &&
           log_.Count("failed to update traffic", {{"username", "bob"}}) >= 2;
  });
  EXPECT_EQ(cache_.UsageOfUsername("bob"), 0);

  cache_.ClearFaults();
  WriteStatus({{"alice", 2 * kMiB, kMiB}, {"bob", kMiB, 2 * kMiB}});
  RunUntil([&] { return cache_.UsageOfUsername("bob") == 3; });
  EXPECT_EQ(log_.Count("[metrics] state loaded", {{"sessions", "2"}}), 1);
  // What the sessions moved, exactly once: 3 MiB each.
  EXPECT_EQ(cache_.UsageOfUsername("alice"), 3);
  EXPECT_EQ(cache_.UsageOfUsername("bob"), 3);
  EXPECT_EQ(log_.Count("failed to load state"), 0);
}

// A stop writes the state after the reports under way have ended: a report
// refused at the last tick is kept, not left to a tick that never comes.
TEST_F(StateFileTest, AStopSavesWhatTheLastTickCouldNotReport) {
  config_.Metrics.UpdateInterval = "1h";  // no tick saves meanwhile
  cache_.PutAccount(MakeAccount("h1"));
  cache_.SetFault("SetUsage", devcache::Fault::Error(
                                  grpc::StatusCode::FAILED_PRECONDITION, "no"));
  Make();
  core_->AddTraffic("h1", 3 * kMiB);
  agent_->Tick();
  ASSERT_TRUE(log_.WaitFor("failed to update traffic", {{"id", "h1"}}));
  ASSERT_TRUE(agent_->Close().ok());
  absl::StatusOr<state::State> kept = state::Load(config_.Metrics.StateFile);
  ASSERT_TRUE(kept.ok()) << kept.status();
  ASSERT_EQ(kept->accounts.size(), 1u);
  EXPECT_EQ(kept->accounts[0].key, "h1");
  EXPECT_EQ(kept->accounts[0].bytes, 3 * kMiB);
}

TEST_F(StateFileTest, AFileItCannotUseIsLoggedAndReplaced) {
  const std::string& path = config_.Metrics.StateFile;
  std::string newer = state::Encode(state::State{});
  newer[8] = 9;
  const std::string whole = state::Encode(
      [] {
        state::State s;
        s.sessions = {{"alice", 1, 0, 5, 5}};
        s.users = {{"alice", 99, 0}};
        return s;
      }());
  static const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "state file " + path + ": empty"},
      {whole.substr(0, whole.size() - 1), "state file " + path + ": truncated"},
      {"\x7f"
       "ELF\x02\x01\x01",
       "state file " + path + ": not a state file"},
      {newer, "state file " + path +
                  ": format version 9 is newer than this build reads (3)"},
  };
  WriteStatus({{"alice", kMiB, kMiB}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const double before = cache_.UsageOfUsername("alice");
    RunUntil([&] { return cache_.UsageOfUsername("alice") > before; });
    EXPECT_EQ(log_.Count("failed to load state", {{"error", c.error}}, "ERROR"),
              1);
    // A clean start: the whole counters count, nothing pending came back.
    EXPECT_EQ(cache_.UsageOfUsername("alice") - before, 2);
    absl::StatusOr<state::State> replaced = state::Load(path);
    ASSERT_TRUE(replaced.ok()) << replaced.status();
    EXPECT_EQ(replaced->sessions.size(), 1u);
  }
}

TEST_F(StateFileTest, WithoutAStateFileNothingIsKept) {
  config_.Metrics.StateFile = "";
  WriteStatus({{"alice", kMiB, kMiB}});
  RunUntil([&] { return cache_.UsageOfUsername("alice") == 2; });
  RunUntil([&] { return cache_.UsageOfUsername("alice") == 4; });
  EXPECT_FALSE(std::filesystem::exists(dir_.File("state")));
}

}  // namespace
}  // namespace api::testing
