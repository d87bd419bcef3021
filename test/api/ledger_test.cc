#include "api/ledger.h"

#include <limits>

#include "gtest/gtest.h"

namespace api {
namespace {

using namespace std::chrono_literals;

client::AccountList List(std::initializer_list<const char*> hashes) {
  client::AccountList list;
  for (const char* h : hashes) {
    proto::Account account;
    account.set_hash(h);
    list.Add(account);
  }
  return list;
}

class LedgerTest : public ::testing::Test {
 protected:
  // A report of `bytes` more that failed without being applied.
  void AccountFails(const std::string& hash, int64_t bytes) {
    ledger_.AccountSend(hash, bytes);
    ledger_.AccountFailed(hash);
  }
  void UserFails(const std::string& name, double bytes) {
    ledger_.UserSend(name, bytes);
    ledger_.UserFailed(name);
  }

  std::chrono::steady_clock::time_point now_{};
  Ledger ledger_{[this] { return now_; }};
};

TEST_F(LedgerTest, AnAccountInFlightIsNotClaimedAgain) {
  auto first = List({"a", "b"});
  EXPECT_EQ(ledger_.Claim(&first).size(), 2u);
  auto second = List({"a", "b", "c"});
  auto claimed = ledger_.Claim(&second);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(second.hash(claimed[0]), "c");
  ledger_.Release("a");
  auto third = List({"a", "b"});
  claimed = ledger_.Claim(&third);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(third.hash(claimed[0]), "a");
  EXPECT_TRUE(ledger_.Claim(nullptr).empty());
}

TEST_F(LedgerTest, PendingTrafficLastsUntilReported) {
  AccountFails("a", 100);
  EXPECT_EQ(ledger_.AccountPending("a"), 100);
  EXPECT_EQ(ledger_.AccountSend("a", 150), 250);  // carries the first
  EXPECT_EQ(ledger_.AccountPending("a"), 0);      // sent, not pending
  ledger_.AccountReported("a");
  EXPECT_TRUE(ledger_.ExportPending().sent_accounts.empty());

  UserFails("alice", 1.5);
  EXPECT_EQ(ledger_.UserPending("alice"), 1.5);
  EXPECT_EQ(ledger_.PendingUsers(), std::vector<std::string>{"alice"});
  EXPECT_EQ(ledger_.UserSend("alice", 2), 3.5);
  ledger_.UserReported("alice");
  EXPECT_TRUE(ledger_.PendingUsers().empty());
}

// A report under way holds its bytes apart: a file written meanwhile keeps
// them as sent, and an unknown outcome drops them, counted.
TEST_F(LedgerTest, SentBytesAreKeptApartUntilTheAnswer) {
  AccountFails("a", 4);
  ledger_.AccountSend("a", 6);
  ledger_.UserSend("alice", 2.5);
  Ledger::Entries entries = ledger_.ExportPending();
  EXPECT_TRUE(entries.accounts.empty());
  EXPECT_TRUE(entries.users.empty());
  ASSERT_EQ(entries.sent_accounts.size(), 1u);
  EXPECT_EQ(entries.sent_accounts[0].bytes, 10);
  ASSERT_EQ(entries.sent_users.size(), 1u);
  EXPECT_EQ(entries.sent_users[0].bytes, 2.5);

  ledger_.AccountOutcomeUnknown("a");
  ledger_.UserOutcomeUnknown("alice");
  ledger_.SentBeforeRestart(100, 1);
  EXPECT_EQ(ledger_.UnknownOutcomeBytes().account_bytes, 110);
  EXPECT_EQ(ledger_.UnknownOutcomeBytes().user_bytes, 3.5);
  entries = ledger_.ExportPending();
  EXPECT_TRUE(entries.sent_accounts.empty() && entries.sent_users.empty());
  EXPECT_EQ(ledger_.AccountPending("a"), 0);  // never sent again
}

TEST_F(LedgerTest, DropsOnlyWhatHasLeftAndAged) {
  AccountFails("listed", 1);
  AccountFails("gone", 2);
  AccountFails("busy", 3);
  UserFails("alice", 4);
  UserFails("bob", 5);
  auto busy = List({"busy"});
  ASSERT_EQ(ledger_.Claim(&busy).size(), 1u);

  now_ += Ledger::kKeep - 1s;  // young: all kept
  EXPECT_TRUE(ledger_.SweepAccounts(List({"listed"})).empty());
  EXPECT_TRUE(ledger_.SweepUsers({"alice"}).empty());

  AccountFails("listed", 9);  // a later failure keeps the age
  now_ += 1s;
  auto dropped = ledger_.SweepAccounts(List({"listed"}));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].key, "gone");
  EXPECT_EQ(dropped[0].bytes, 2);
  auto users = ledger_.SweepUsers({"alice"});
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].key, "bob");
  EXPECT_EQ(ledger_.AccountPending("listed"), 10);
  EXPECT_EQ(ledger_.AccountPending("busy"), 3);
  EXPECT_EQ(ledger_.UserPending("alice"), 4);
}

// Pending traffic goes out and comes back in with its bytes and its age, so
// a restart neither loses it nor gives it a fresh day of grace.
TEST_F(LedgerTest, PendingTrafficExportsAndImportsWithItsAge) {
  AccountFails("a", 300);
  UserFails("alice", 2.5);
  now_ += 1h;
  UserFails("alice", 5);  // the age runs from the first failure
  const Ledger::Entries entries = ledger_.ExportPending();
  ASSERT_EQ(entries.accounts.size(), 1u);
  EXPECT_EQ(entries.accounts[0].key, "a");
  EXPECT_EQ(entries.accounts[0].bytes, 300);
  EXPECT_EQ(entries.accounts[0].age, 1h);
  ASSERT_EQ(entries.users.size(), 1u);
  EXPECT_EQ(entries.users[0].key, "alice");
  EXPECT_EQ(entries.users[0].bytes, 7.5);

  std::chrono::steady_clock::time_point later = now_ + 100h;
  Ledger restored([&] { return later; });
  restored.UserSend("alice", 1);
  restored.UserFailed("alice");  // replaced by the import
  restored.ImportPending(entries);
  EXPECT_EQ(restored.AccountPending("a"), 300);
  EXPECT_EQ(restored.UserPending("alice"), 7.5);
  EXPECT_EQ(restored.PendingUsers(), std::vector<std::string>{"alice"});
  later += 22h;  // 23 hours old: kept
  EXPECT_TRUE(restored.SweepUsers({}).empty());
  EXPECT_TRUE(restored.SweepAccounts(List({})).empty());
  later += 1h;  // a day old: dropped
  EXPECT_EQ(restored.SweepUsers({}).size(), 1u);
  EXPECT_EQ(restored.SweepAccounts(List({})).size(), 1u);
}

}  // namespace
}  // namespace api

namespace api {
namespace {

// Bytes read for an account outside its own report join its pending bytes;
// while its report is under way they wait, so neither the report's success
// nor its failure can overwrite them.
// Counts stay counts: sums stop at the largest, and what the state file
// kept as a double (a saturated total is 2^63 there) comes back in range.
TEST(BytesTest, SumsSaturateAndStoredCountsComeBackInRange) {
  EXPECT_EQ(AddBytes(INT64_MAX - 1, 5), INT64_MAX);
  EXPECT_EQ(AddBytes(INT64_MAX, INT64_MAX), INT64_MAX);
  EXPECT_EQ(AddBytes(3, 4), 7);
  static const struct {
    double stored;
    int64_t want;
  } cases[] = {
      {0, 0},
      {-5, 0},
      {4194304, 4194304},
      {static_cast<double>(INT64_MAX), INT64_MAX},  // 2^63 as a double
      {1e300, INT64_MAX},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesOf(c.stored), c.want) << c.stored;

  Ledger ledger;
  Ledger::Entries saturated;
  saturated.accounts = {{"h", static_cast<double>(INT64_MAX), {}}};
  ledger.ImportPending(saturated);
  EXPECT_EQ(ledger.AccountPending("h"), INT64_MAX);
  ledger.AccountAdd("h", 10);
  EXPECT_EQ(ledger.AccountPending("h"), INT64_MAX);
}

TEST_F(LedgerTest, TrafficAddedWhileInFlightSurvivesTheReport) {
  ledger_.AccountAdd("idle", 5);
  ledger_.AccountAdd("idle", 7);
  ledger_.AccountAdd("idle", 0);
  EXPECT_EQ(ledger_.AccountPending("idle"), 12);

  auto list = List({"ok", "failed"});
  ASSERT_EQ(ledger_.Claim(&list).size(), 2u);
  ledger_.AccountAdd("ok", 3);
  ledger_.AccountAdd("failed", 4);
  EXPECT_EQ(ledger_.ExportPending().accounts.size(), 3u);  // kept in a file
  ledger_.AccountReported("ok");
  AccountFails("failed", 100);
  ledger_.Release("ok");
  ledger_.Release("failed");
  EXPECT_EQ(ledger_.AccountPending("ok"), 3);
  EXPECT_EQ(ledger_.AccountPending("failed"), 104);

  ledger_.AccountAdd("ok", INT64_MAX);
  EXPECT_EQ(ledger_.AccountPending("ok"), INT64_MAX);  // saturates
}

}  // namespace
}  // namespace api
