// The agent with a state database: OpenVPN readings and unreported traffic
// outlive the agent; a file it cannot use is moved aside, never
// overwritten, and what it knew of the live sessions is billed no more.
#include "state/state.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/fixture.h"
#include "state/database.h"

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
  absl::StatusOr<state::State> kept =
      state::ReadDatabase(config_.Metrics.StateFile);
  ASSERT_TRUE(kept.ok()) << kept.status();
  ASSERT_EQ(kept->accounts.size(), 1u);
  EXPECT_EQ(kept->accounts[0].key, "h1");
  EXPECT_EQ(kept->accounts[0].bytes, 3 * kMiB);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The bytes of a SQLite database made by `sql`.
std::string SqliteFile(const std::string& dir, const std::string& sql) {
  const std::string path = dir + "/made.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  return ReadBytes(path);
}

TEST_F(StateFileTest,
       AFileItCannotUseIsMovedAsideAndLiveSessionsNotBilledAgain) {
  const std::string& path = config_.Metrics.StateFile;
  std::string newer = state::Encode(state::State{});
  newer[8] = 9;
  const std::string whole = state::Encode([] {
    state::State s;
    s.sessions = {{"alice", 1, 0, 5, 5}};
    s.users = {{"alice", 99, 0}};
    return s;
  }());
  std::string flipped = SqliteFile(
      dir_.path(),
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
      "INSERT INTO meta VALUES ('application', 'tarn state'), ('schema', '1');"
      "CREATE TABLE pending(owner, key, bytes, since_unix_ms);"
      "INSERT INTO pending VALUES ('user', 'alice', 99, 0);");
  flipped[100] ^= 0x5a;  // in the header of the first page
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() - 1), "truncated"},
      {"elf",
       "\x7f"
       "ELF\x02\x01\x01",
       "not a state database"},
      {"newer file", newer,
       "format version 9 is newer than this build reads (3)"},
      {"flipped", flipped, ""},
      {"foreign",
       SqliteFile(dir_.path(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);"),
       "not tarn's state database"},
      {"newer schema",
       SqliteFile(dir_.path(),
                  "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
                  "INSERT INTO meta VALUES ('application', 'tarn state'),"
                  "('schema', '7');"),
       "schema 7 is newer than this build reads (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    WriteStatus({{"alice", kMiB, kMiB}});
    const double before = cache_.UsageOfUsername("alice");
    const size_t moved = log_.Count("unusable state database moved aside");
    Make(/*with_core=*/false);
    StartMetrics();
    ASSERT_TRUE(log_.WaitFor("[metrics] sessions taken as the starting point",
                             {}, static_cast<int>(moved) + 1))
        << log_.Dump();
    WriteStatus({{"alice", 2 * kMiB, kMiB}});
    for (auto end = std::chrono::steady_clock::now() + 10s;
         cache_.UsageOfUsername("alice") == before &&
         std::chrono::steady_clock::now() < end;) {
      cache_.WaitForReports(cache_.ReportCount() + 1, 100ms);
    }
    StopMetrics();
    agent_.reset();
    // Only what the session moved since the start: its history is not
    // billed again.
    EXPECT_EQ(cache_.UsageOfUsername("alice") - before, 1);
    ASSERT_EQ(log_.Count("unusable state database moved aside",
                         {{"file", path}}, "ERROR"),
              moved + 1);
    const std::string line = log_.Last("unusable state database moved aside");
    if (!c.error.empty()) {
      EXPECT_NE(line.find(c.error), std::string::npos) << line;
    }
    // The file went aside whole, named with the time; a new database took
    // its place.
    std::string aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().string();
      if (name.starts_with(path + ".unusable-") && !name.ends_with("-wal") &&
          !name.ends_with("-shm") && line.find(name) != std::string::npos) {
        aside = name;
      }
    }
    ASSERT_FALSE(aside.empty()) << line;
    EXPECT_EQ(ReadBytes(aside), c.bytes);
    std::filesystem::remove(aside);
    absl::StatusOr<state::State> now = state::ReadDatabase(path);
    ASSERT_TRUE(now.ok()) << now.status();
    EXPECT_EQ(now->sessions.size(), 1u);
  }
}

// A state file of the hand-written format (version 3) is imported once and
// kept aside; its reports sent are unknown outcomes, its pending bytes and
// session readings go on.
TEST_F(StateFileTest, AVersionThreeFileIsImportedOnceAndKeptAside) {
  const std::string& path = config_.Metrics.StateFile;
  WriteStatus({{"alice", kMiB, kMiB}});
  // The readings as the reader keys them, from a first run.
  RunUntil([&] { return cache_.UsageOfUsername("alice") == 2; });
  absl::StatusOr<state::State> first = state::ReadDatabase(path);
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_EQ(first->sessions.size(), 1u);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  state::State old;
  old.sessions = first->sessions;
  old.users = {{"alice", double(kMiB), 0}};
  old.sent_users = {{"bob", 512, 0}};
  ASSERT_TRUE(state::Save(path, old).ok());
  const std::string bytes = ReadBytes(path);

  WriteStatus({{"alice", 2 * kMiB, kMiB}});
  RunUntil([&] { return cache_.UsageOfUsername("alice") == 4; });
  EXPECT_EQ(log_.Count("[metrics] state file imported",
                       {{"file", path}, {"format", "3"}}),
            1);
  EXPECT_EQ(log_.Count("usage report outcome unknown",
                       {{"username", "bob"}, {"bytes", "512"}}),
            1);
  EXPECT_EQ(cache_.UsageOfUsername("bob"), 0);
  std::string kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().string().starts_with(path + ".format-3-")) {
      kept = entry.path().string();
    }
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(ReadBytes(kept), bytes);
  // A second start imports nothing and logs bob no more.
  WriteStatus({{"alice", 3 * kMiB, kMiB}});
  RunUntil([&] { return cache_.UsageOfUsername("alice") == 5; });
  EXPECT_EQ(log_.Count("[metrics] state file imported"), 1);
  EXPECT_EQ(log_.Count("usage report outcome unknown"), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// A commit that fails (another writer holds the database's lock, as a full
// disk or a read-only file would fail it) holds the reports back: nothing
// is sent whose state is not kept, one line per tick names the file, the
// stop fails, and a restart bills the traffic once.
TEST_F(StateFileTest, AFailedCommitHoldsTheReportsBackAndTheStopFails) {
  const std::string& path = config_.Metrics.StateFile;
  config_.Metrics.UpdateInterval = "1h";  // ticks run by the test
  WriteStatus({{"alice", kMiB, kMiB}});
  Make(/*with_core=*/false);
  agent_->Tick();
  ASSERT_EQ(cache_.UsageOfUsername("alice"), 2);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  WriteStatus({{"alice", 3 * kMiB, kMiB}});
  const uint64_t reports = cache_.ReportCount();
  agent_->Tick();
  agent_->Tick();
  EXPECT_EQ(cache_.ReportCount(), reports);  // held back
  EXPECT_EQ(log_.Count("failed to save state", {{"file", path}}, "ERROR"), 2);
  absl::Status stopped = agent_->Close();
  EXPECT_FALSE(stopped.ok());
  EXPECT_NE(stopped.message().find(path), std::string::npos) << stopped;
  agent_.reset();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // The database still holds the readings before the held-back reports:
  // the restart reads the same traffic again, once.
  Make(/*with_core=*/false);
  agent_->Tick();
  EXPECT_EQ(cache_.UsageOfUsername("alice"), 4);
  ASSERT_TRUE(agent_->Close().ok());
}

// A stop in the middle of a long tick: the reports the closing links refuse
// are carried as pending, committed, and summed in one line, not logged one
// by one; the restart bills them once.
TEST_F(StateFileTest, AStopCutsTheReportsLeftQuietlyAndCarriesThem) {
  config_.Metrics.UpdateInterval = "1h";  // ticks run by the test
  constexpr int kAccounts = 300;
  for (int i = 0; i < kAccounts; ++i) {
    cache_.PutAccount(MakeAccount("h" + std::to_string(i)));
  }
  Make(/*with_core=*/true, {.chains_per_core = 1});
  for (int i = 0; i < kAccounts; ++i) {
    core_->AddTraffic("h" + std::to_string(i), kMiB);
  }
  // One report at a time, 20 ms each: longer than the stop's grace.
  cache_.SetFault("SetUsage", devcache::Fault::Delay(20ms));
  agent_->Tick();
  ASSERT_TRUE(agent_->Close().ok());
  ASSERT_EQ(log_.Count("[metrics] reports cut by the stop carried as pending"),
            1)
      << log_.Dump();
  // At most the report in flight at the close: cancelled by the close after
  // it left, the service may have taken it; its outcome is unknown, and it
  // is not carried.
  EXPECT_LE(log_.Count("failed to update traffic"), 1);
  EXPECT_EQ(log_.Count("usage report outcome unknown"),
            log_.Count("failed to update traffic"));
  const std::string in_flight = log_.Last("usage report outcome unknown");
  absl::StatusOr<state::State> kept =
      state::ReadDatabase(config_.Metrics.StateFile);
  ASSERT_TRUE(kept.ok()) << kept.status();
  const std::string line =
      log_.Last("[metrics] reports cut by the stop carried as pending");
  EXPECT_NE(line.find("\"reports\":\"" +
                      std::to_string(kept->accounts.size()) + "\""),
            std::string::npos)
      << line;
  EXPECT_GT(kept->accounts.size(), 0u);
  agent_.reset();

  // Each carried report is billed once after the restart: it had not been.
  cache_.ClearFaults();
  Make(/*with_core=*/true);
  std::vector<double> before;
  for (const state::Pending& p : kept->accounts) {
    before.push_back(cache_.UsageOfHash(p.key));
  }
  agent_->Tick();
  agent_->WaitIdle();
  for (size_t i = 0; i < kept->accounts.size(); ++i) {
    const std::string& hash = kept->accounts[i].key;
    EXPECT_EQ(in_flight.find("\"id\":\"" + hash + "\""), std::string::npos)
        << hash << " carried though its report may have been applied";
    EXPECT_EQ(before[i], 0) << hash;
    EXPECT_EQ(cache_.UsageOfHash(hash), 1) << hash;
  }
  ASSERT_TRUE(agent_->Close().ok());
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
