// The state database on real SQLite files: round trips, commits of only
// the rows that changed, sent rows settled as unknown at the next open,
// failed commits that change nothing, and files moved aside.
#include "state/database.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace state {
namespace {

using std::chrono::system_clock;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "database-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/state.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Database> Open(Opened* opened) {
    auto db = Database::Open(path_, system_clock::now(), opened);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? std::move(*db) : nullptr;
  }
  // One value of a query on the file, through a connection of its own.
  int64_t Query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  std::string dir_;
  std::string path_;
};

std::string Hash(int i) {
  char text[33];
  snprintf(text, sizeof text, "%032x", i);
  return text;
}

State Sample() {
  State s;
  s.sessions = {{"alice", 63901234567, 5, 118242, 322136}};
  s.accounts = {{Hash(1), 3145728, 1797482117000}};
  s.users = {{"alice", 2048.5, 1797482117123}};
  s.held = {Hash(1), "not a hash"};
  s.sent_accounts = {{Hash(2), 4096, 1797482117000}};
  s.sent_users = {{"bob", 512, 1797482117001}};
  s.counters = {{"127.0.0.1:10085", {{Hash(1), 1}, {Hash(3), INT64_MAX}}}};
  return s;
}

TEST_F(DatabaseTest, ACommitOutlivesTheProcessAndSentRowsBecomeUnknown) {
  Opened opened;
  {
    auto db = Open(&opened);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Commit(Sample()).ok());
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Query("PRAGMA journal_mode") >= 0, true);
  auto again = Open(&opened);
  ASSERT_NE(again, nullptr);
  const State& s = opened.state;
  EXPECT_TRUE(opened.unusable.empty());
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions[0].since_nanos, 5);
  EXPECT_EQ(s.sessions[0].received, 322136);
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].bytes, 3145728);
  EXPECT_EQ(s.users[0].bytes, 2048.5);
  EXPECT_EQ(s.held.size(), 2u);
  ASSERT_EQ(s.counters.size(), 1u);
  EXPECT_EQ(s.counters[0].counters.size(), 2u);
  // The reports sent are settled as unknown at once, never to be sent again.
  EXPECT_TRUE(s.sent_accounts.empty());
  ASSERT_EQ(opened.sent_accounts.size(), 1u);
  EXPECT_EQ(opened.sent_accounts[0].bytes, 4096);
  ASSERT_EQ(opened.sent_users.size(), 1u);
  EXPECT_EQ(Query("SELECT count(*) FROM sent"), 0);
  EXPECT_EQ(Query("SELECT sum(bytes) FROM unknown"), 4096 + 512);
  again.reset();
  Open(&opened);
  EXPECT_TRUE(opened.sent_accounts.empty());
  EXPECT_EQ(Query("SELECT count(*) FROM unknown"), 2);
}

TEST_F(DatabaseTest, ACommitWritesOnlyTheRowsThatChanged) {
  Opened opened;
  auto db = Open(&opened);
  ASSERT_NE(db, nullptr);
  constexpr int kAccounts = 100'000;
  State s;
  s.counters = {{"core", {}}};
  for (int i = 0; i < kAccounts; ++i) {
    s.held.push_back(Hash(i));
    s.counters[0].counters.push_back({Hash(i), i});
  }
  ASSERT_TRUE(db->Commit(s).ok());
  const uint64_t first = db->counts().rows;
  EXPECT_GE(first, 2u * kAccounts);
  // 1 % of the counters moved, one account left, one pending entry.
  for (int i = 0; i < kAccounts; i += 100) s.counters[0].counters[i].value += 7;
  s.held.pop_back();
  s.accounts = {{Hash(5), 10, 0}};
  ASSERT_TRUE(db->Commit(s).ok());
  EXPECT_EQ(db->counts().rows - first, kAccounts / 100 + 1 + 1);
  EXPECT_EQ(Query("SELECT count(*) FROM held"), kAccounts - 1);
  EXPECT_EQ(Query("SELECT value FROM counters WHERE key = '" + Hash(200) + "'"),
            207);
  // Nothing moved: nothing written.
  const uint64_t second = db->counts().rows;
  ASSERT_TRUE(db->Commit(s).ok());
  EXPECT_EQ(db->counts().rows, second);
}

TEST_F(DatabaseTest, AFailedCommitChangesNothingAndTheNextOneWritesItAll) {
  Opened opened;
  auto db = Open(&opened);
  ASSERT_NE(db, nullptr);
  State s = Sample();
  ASSERT_TRUE(db->Commit(s).ok());
  // Another connection holds the write lock: the commit cannot begin.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  State changed = s;
  changed.accounts[0].bytes = 1;
  changed.users.clear();
  absl::Status failed = db->Commit(changed);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find(path_), std::string::npos) << failed;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(Query("SELECT bytes FROM pending WHERE owner = 'account'"),
            3145728);
  ASSERT_TRUE(db->Commit(changed).ok());
  EXPECT_EQ(Query("SELECT bytes FROM pending WHERE owner = 'account'"), 1);
  EXPECT_EQ(Query("SELECT count(*) FROM pending WHERE owner = 'user'"), 0);
}

TEST_F(DatabaseTest, AnEmptyFileIsANewDatabaseAndAnotherFileIsMovedAside) {
  std::ofstream(path_) << "";
  Opened opened;
  ASSERT_NE(Open(&opened), nullptr);
  EXPECT_TRUE(opened.unusable.empty());
  EXPECT_EQ(Query("SELECT value FROM meta WHERE key = 'schema'"), 1);

  std::filesystem::remove(path_);
  std::filesystem::remove(path_ + "-wal");
  std::filesystem::remove(path_ + "-shm");
  std::ofstream(path_) << "some text of an operator's";
  ASSERT_NE(Open(&opened), nullptr);
  EXPECT_EQ(opened.unusable, "not a state database");
  EXPECT_TRUE(opened.moved_to.starts_with(path_ + ".unusable-"))
      << opened.moved_to;
  EXPECT_TRUE(opened.starting_point);
  std::ifstream aside(opened.moved_to);
  std::string text;
  std::getline(aside, text);
  EXPECT_EQ(text, "some text of an operator's");
}

// Stopped after a file was moved aside and before the first commit, the
// next start still takes the live counters as they are.
TEST_F(DatabaseTest, TheStartingPointHoldsUntilTheFirstCommit) {
  std::ofstream(path_) << "garbage";
  Opened opened;
  Open(&opened).reset();
  EXPECT_TRUE(opened.starting_point);
  auto db = Open(&opened);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(opened.unusable.empty());
  EXPECT_TRUE(opened.starting_point);
  ASSERT_TRUE(db->Commit(Sample()).ok());
  db.reset();
  Open(&opened);
  EXPECT_FALSE(opened.starting_point);
}

// A kill between the steps of a move-aside: the replacement is made whole
// beside the path first (PATH.new), so whichever step the kill came after,
// the next start finds the old file to move again or the new database with
// its starting point; never an empty database that would bill every live
// counter again.
TEST_F(DatabaseTest, AMoveAsideSurvivesAKillAtEachStep) {
  const std::string fresh = path_ + ".new";
  // Killed after the replacement was made, before the old file moved:
  // the replacement is made again, the old file moved aside once.
  std::ofstream(path_) << "garbage";
  std::ofstream(fresh) << "half made";
  Opened opened;
  ASSERT_NE(Open(&opened), nullptr);
  EXPECT_EQ(opened.unusable, "not a state database");
  EXPECT_TRUE(opened.starting_point);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  std::ifstream aside(opened.moved_to);
  std::string text;
  std::getline(aside, text);
  EXPECT_EQ(text, "garbage");

  // Killed after the old file moved, before the replacement took the path:
  // the replacement is the database, its starting point kept.
  std::filesystem::rename(path_, fresh);
  ASSERT_NE(Open(&opened), nullptr);
  EXPECT_TRUE(opened.unusable.empty());
  EXPECT_TRUE(opened.moved_to.empty());
  EXPECT_TRUE(opened.starting_point);
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // A leftover beside a sound database is removed; the database is kept.
  {
    auto db = Open(&opened);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Commit(Sample()).ok());
  }
  std::ofstream(fresh) << "leftover";
  ASSERT_NE(Open(&opened), nullptr);
  EXPECT_TRUE(opened.unusable.empty());
  EXPECT_FALSE(opened.starting_point);
  EXPECT_EQ(opened.state.accounts.size(), Sample().accounts.size());
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace state
