// The provisioner against a scripted four-slot core: what it sends for each
// change of what is wanted, in which order, and what it does when answers
// come late, fail, or say "already".
#include "api/provisioner.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace api::testing {
namespace {

using core::Slot;
using Calls = std::vector<std::string>;

constexpr char kA[] = "0123456789abcdef0123456789abcdef";
constexpr char kB[] = "fedcba9876543210fedcba9876543210";

// A core with every slot. Each request is recorded as "add trojan HASH" /
// "remove vless HASH"; it is answered at once with the next scripted status
// for its call (OK when none is scripted), or, while held, kept until the
// test releases it.
class ScriptedCore : public core::Core {
 public:
  std::vector<Slot> Slots() const override {
    return {core::kAddOrder.begin(), core::kAddOrder.end()};
  }
  void AddAsync(Slot slot, const proto::Account& account,
                core::StatusFunc done) override {
    Request(std::string("add ") + core::SlotName(slot) + " " + account.hash(),
            std::move(done));
  }
  void RemoveAsync(Slot slot, const std::string& hash,
                   core::StatusFunc done) override {
    Request(std::string("remove ") + core::SlotName(slot) + " " + hash,
            std::move(done));
  }
  bool AlreadyPresent(const absl::Status& status) const override {
    return absl::StrContains(status.message(), "already exists");
  }
  bool AlreadyAbsent(const absl::Status& status) const override {
    return absl::StrContains(status.message(), "not found");
  }
  // As the Xray driver: a port beyond 16 bits is never sent.
  absl::Status Refusal(Slot slot, std::string_view,
                       int64_t port) const override {
    if (slot == Slot::kShadowsocks && (port < 0 || port > 65535)) {
      return absl::InvalidArgumentError("port out of range");
    }
    return absl::OkStatus();
  }
  void GetStatsAsync(const std::string&, core::BytesFunc done) override {
    done(0);
  }
  // Recorded as "list SLOT"; answers what Holds gave, UNIMPLEMENTED before.
  void ListSlotAsync(size_t, Slot slot, core::HeldFunc done) override {
    absl::StatusOr<std::vector<core::HeldUser>> answer =
        absl::UnimplementedError("unknown method");
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string("list ") + core::SlotName(slot));
      if (holds_) answer = (*holds_)[slot];
    }
    done(std::move(answer));
  }
  absl::Status Close() override { return absl::OkStatus(); }

  void Holds(std::map<Slot, std::vector<core::HeldUser>> holds) {
    std::lock_guard lock(mu_);
    holds_ = std::move(holds);
  }
  void CannotTell() {
    std::lock_guard lock(mu_);
    holds_.reset();
  }

  void Script(const std::string& call, absl::Status status) {
    std::lock_guard lock(mu_);
    script_[call].push_back(std::move(status));
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  // Answers the oldest held request; false when none is held.
  bool ReleaseOne() {
    core::StatusFunc done;
    absl::Status status;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) return false;
      done = std::move(held_.front().first);
      status = std::move(held_.front().second);
      held_.pop_front();
    }
    done(std::move(status));
    return true;
  }
  Calls TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Request(const std::string& call, core::StatusFunc done) {
    absl::Status status;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      auto it = script_.find(call);
      if (it != script_.end() && !it->second.empty()) {
        status = std::move(it->second.front());
        it->second.pop_front();
      }
      if (hold_) {
        held_.emplace_back(std::move(done), std::move(status));
        return;
      }
    }
    done(std::move(status));
  }

  std::mutex mu_;
  Calls calls_;
  std::map<std::string, std::deque<absl::Status>> script_;
  std::deque<std::pair<core::StatusFunc, absl::Status>> held_;
  bool hold_ = false;
  std::optional<std::map<Slot, std::vector<core::HeldUser>>> holds_;
};

proto::Account Account(const std::string& hash, int64_t port = 2000,
                       const std::string& password = "secret") {
  proto::Account account = MakeAccount(hash, true, true, password);
  account.set_port(port);
  return account;
}

client::AccountList List(const std::vector<proto::Account>& accounts) {
  return client::AccountList(accounts);
}

Calls Added(const std::string& hash) {
  return {"add shadowsocks " + hash, "add trojan " + hash, "add vmess " + hash,
          "add vless " + hash};
}
Calls Removed(const std::string& hash) {
  return {"remove vmess " + hash, "remove vless " + hash,
          "remove trojan " + hash, "remove shadowsocks " + hash};
}

class ProvisionerTest : public ::testing::Test {
 protected:
  void Make(bool resync = false) {
    logger::Config config;
    config.LogLevel = "debug";
    logger_ = std::make_shared<logger::Logger>(config, log_.sink());
    provisioner_ = std::make_unique<Provisioner>(
        &core_, logger_, Provisioner::Options{.window = 4, .resync = resync},
        Provisioner::Hooks{.removed =
                               [this](const std::string& hash) {
                                 std::lock_guard lock(mu_);
                                 removed_.push_back(hash);
                               },
                           .enforced = nullptr,
                           .loaded = nullptr});
  }
  // Loads `accounts` and forgets the calls it made.
  void Load(std::vector<proto::Account> accounts) {
    provisioner_->Listed(List(std::move(accounts)), provisioner_->Stamp(),
                         /*load=*/true);
    provisioner_->WaitIdle();
    core_.TakeCalls();
  }
  void Answer(const proto::Account& account, bool allowed) {
    const uint64_t stamp = provisioner_->Stamp();
    provisioner_->Answered(account, allowed, stamp, stamp);
  }
  Calls Removals() {
    std::lock_guard lock(mu_);
    return removed_;
  }

  ScriptedCore core_;
  LogSink log_;
  std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<Provisioner> provisioner_;
  std::mutex mu_;
  Calls removed_;
};

TEST_F(ProvisionerTest, TheLoadAddsEverySlotAndNoOwnInboundForPortZero) {
  Make();
  provisioner_->Listed(List({Account(kA), Account(kB, 0)}),
                       provisioner_->Stamp(), /*load=*/true);
  provisioner_->WaitIdle();
  Calls want = Added(kA);
  want.insert(want.end(),
              {std::string("add trojan ") + kB, std::string("add vmess ") + kB,
               std::string("add vless ") + kB});
  EXPECT_EQ(core_.TakeCalls(), want);
}

// A usage answer that was on its way when the deactivation came says
// nothing newer: the account stays removed.
TEST_F(ProvisionerTest, AnAnswerOlderThanADeactivationDoesNotAddBack) {
  Make();
  Load({Account(kA)});
  const uint64_t asked = provisioner_->Stamp();  // the report goes out
  provisioner_->Deactivated(kA, provisioner_->Stamp());
  provisioner_->Answered(Account(kA), /*allowed=*/true, asked, asked);
  // Nor does the next list, fetched before the deactivation.
  provisioner_->Listed(List({Account(kA)}), asked, /*load=*/false);
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Removed(kA));
  EXPECT_EQ(Removals(), Calls{kA});
  // A later activation brings it back.
  provisioner_->Activated(Account(kA), provisioner_->Stamp());
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Added(kA));
}

// An addition under way when the deactivation comes sends no further step;
// the removal follows at once.
TEST_F(ProvisionerTest, TheLatestWantedStateWinsOverAnOperationUnderWay) {
  Make();
  core_.Hold(true);
  provisioner_->Activated(Account(kA), provisioner_->Stamp());
  EXPECT_EQ(core_.TakeCalls(), Calls{std::string("add shadowsocks ") + kA});
  provisioner_->Deactivated(kA, provisioner_->Stamp());
  core_.Hold(false);
  ASSERT_TRUE(core_.ReleaseOne());
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Removed(kA));
  EXPECT_EQ(log_.Count("added account"), 0);
}

// An activation that comes while a removal is under way re-adds the one
// user already removed; the others answer "already exists". The account was
// added: that is what is told.
TEST_F(ProvisionerTest, AReAdditionBesideUsersStillThereIsAnAddition) {
  Make();
  Load({Account(kA)});
  provisioner_->WaitIdle();
  core_.TakeCalls();
  core_.Hold(true);
  provisioner_->Deactivated(kA, provisioner_->Stamp());
  EXPECT_EQ(core_.TakeCalls(), Calls{std::string("remove vmess ") + kA});
  provisioner_->Activated(Account(kA), provisioner_->Stamp());
  for (Slot slot : {Slot::kShadowsocks, Slot::kTrojan, Slot::kVless}) {
    core_.Script(std::string("add ") + core::SlotName(slot) + " " + kA,
                 absl::UnknownError("user already exists"));
  }
  core_.Hold(false);
  ASSERT_TRUE(core_.ReleaseOne());
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Added(kA));
  EXPECT_EQ(log_.Count("added account", {{"hash", kA}}), 1);
  EXPECT_EQ(log_.Count("failed to add account"), 0);
}

TEST_F(ProvisionerTest, AnAccountMissingFromTwoListsIsRemovedOnce) {
  Make();
  Load({Account(kA), Account(kB)});
  auto tick = [&](std::vector<proto::Account> list) {
    provisioner_->Listed(List(std::move(list)), provisioner_->Stamp(), false);
    provisioner_->WaitIdle();
  };
  tick({Account(kA)});  // one list without B: a list may lag
  EXPECT_TRUE(core_.TakeCalls().empty());
  tick({Account(kA)});
  EXPECT_EQ(core_.TakeCalls(), Removed(kB));
  EXPECT_EQ(log_.Count("account no longer listed", {{"id", kB}}, "INFO"), 1);
  EXPECT_EQ(Removals(), Calls{kB});
  tick({Account(kA)});
  EXPECT_TRUE(core_.TakeCalls().empty());
  EXPECT_EQ(provisioner_->Accounts(), 1u);  // B is forgotten
  // A usage answer for it (from an old tick) does not add it back.
  provisioner_->Answered(Account(kB), true, 1, 1);
  provisioner_->WaitIdle();
  EXPECT_TRUE(core_.TakeCalls().empty());
}

TEST_F(ProvisionerTest, ChangedDataReplacesTheUsersItMade) {
  static const struct {
    const char* name;
    proto::Account changed;
    Calls want;
  } cases[] = {
      {"password",
       Account(kA, 2000, "rotated"),
       {std::string("remove shadowsocks ") + kA,
        std::string("add shadowsocks ") + kA,
        std::string("remove trojan ") + kA, std::string("add trojan ") + kA}},
      {"port",
       Account(kA, 2001),
       {std::string("remove shadowsocks ") + kA,
        std::string("add shadowsocks ") + kA}},
      {"no port", Account(kA, 0), {std::string("remove shadowsocks ") + kA}},
      {"nothing", Account(kA), {}},
  };
  int changes = 0;  // the log is shared by the cases
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(/*resync=*/true);
    Load({Account(kA)});
    Answer(c.changed, true);
    provisioner_->WaitIdle();
    EXPECT_EQ(core_.TakeCalls(), c.want);
    changes += c.want.empty() ? 0 : 1;
    EXPECT_EQ(log_.Count("account changed", {{"id", kA}}, "INFO"), changes);
  }
}

// Only what the core confirmed counts: a removal whose VLESS step failed is
// completed by the next list, and only that step is sent again.
TEST_F(ProvisionerTest, AFailedStepIsCompletedAtTheNextTick) {
  Make(/*resync=*/true);
  Load({Account(kA)});
  core_.Script(std::string("remove vless ") + kA,
               absl::DeadlineExceededError("deadline"));
  provisioner_->Deactivated(kA, provisioner_->Stamp());
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Removed(kA));
  EXPECT_EQ(
      log_.Count("failed to remove account", {{"error", "deadline"}}, "ERROR"),
      1)
      << log_.Dump();
  EXPECT_TRUE(Removals().empty());  // not all gone yet
  provisioner_->Listed(List({}), provisioner_->Stamp(), false);
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Calls{std::string("remove vless ") + kA});
  EXPECT_EQ(Removals(), Calls{kA});
}

// A Shadowsocks inbound whose addition failed may still hold its tag: it
// is removed before it is added again. The other slots are not resent.
TEST_F(ProvisionerTest, AFailedOwnInboundIsRemovedBeforeItIsAddedAgain) {
  Make(/*resync=*/true);
  core_.Script(std::string("add shadowsocks ") + kA,
               absl::UnknownError("failed to listen"));
  Load({Account(kA)});
  EXPECT_EQ(log_.Count("failed to add account", {{"error", "failed to listen"}},
                       "ERROR"),
            1);
  Answer(Account(kA), true);
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), (Calls{std::string("remove shadowsocks ") + kA,
                                      std::string("add shadowsocks ") + kA}));
}

// Without resync every answer sends the whole addition or removal again;
// answers that say only "already" are no error.
TEST_F(ProvisionerTest, AlreadyThereOrGoneIsLoggedAtDebugOnly) {
  Make();
  Load({Account(kA)});
  for (Slot slot : core::kAddOrder) {
    core_.Script(std::string("add ") + core::SlotName(slot) + " " + kA,
                 absl::UnknownError("user already exists"));
    core_.Script(std::string("remove ") + core::SlotName(slot) + " " + kA,
                 absl::UnknownError("user not found"));
  }
  Answer(Account(kA), true);
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Added(kA));
  Answer(Account(kA), false);
  provisioner_->WaitIdle();
  Answer(Account(kA), false);
  provisioner_->WaitIdle();
  Calls both = Removed(kA);
  const Calls once = both;
  both.insert(both.end(), once.begin(), once.end());
  EXPECT_EQ(core_.TakeCalls(), both);
  EXPECT_EQ(log_.Count("failed to remove account", {}, "ERROR"), 0);
  EXPECT_EQ(log_.Count("failed to remove account", {}, "DEBUG"), 1);
}

// What the state file keeps: the accounts the cores may hold. Restored
// after a restart, one that the lists no longer hold is removed.
TEST_F(ProvisionerTest, RestoredAccountsLeaveAfterTwoListsWithoutThem) {
  Make();
  Load({Account(kA), Account(kB)});
  Answer(Account(kB), false);
  provisioner_->WaitIdle();
  core_.TakeCalls();
  EXPECT_EQ(provisioner_->HeldAccounts(), Calls{kA});

  Make();  // a restart
  provisioner_->Restore({kA, kB});
  Load({Account(kB)});
  provisioner_->Listed(List({Account(kB)}), provisioner_->Stamp(), false);
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Removed(kA));
  EXPECT_EQ(log_.Count("account no longer listed", {{"id", kA}}), 1);
}

// A core that tells what it holds gets, at the load, only what it misses;
// users of accounts no list holds (hash-named, as the driver tells only
// those) are removed. A core that cannot tell is asked once and gets every
// slot, as before.
TEST_F(ProvisionerTest, ASurveyedLoadSendsOnlyWhatIsMissing) {
  constexpr char kC[] = "00000000000000000000000000000000";
  const proto::Account a = Account(kA);
  const auto held = [](const char* hash, Slot slot, const proto::Account& of) {
    return core::HeldUser{core::KeyOf(hash), core::SlotData(slot, of)};
  };
  Make();
  core_.Holds(
      {{Slot::kShadowsocks, {{core::KeyOf(kA), 0}}},
       {Slot::kTrojan,
        {held(kA, Slot::kTrojan, a), held(kB, Slot::kTrojan, a)}},
       {Slot::kVmess, {held(kA, Slot::kVmess, a)}},
       {Slot::kVless, {held(kA, Slot::kVless, a), held(kC, Slot::kVless, a)}}});
  provisioner_->Survey();
  // B on a port of its own: A holds 2000.
  provisioner_->Listed(List({a, Account(kB, 2001, "other")}),
                       provisioner_->Stamp(), /*load=*/true);
  provisioner_->WaitIdle();
  const Calls calls = core_.TakeCalls();
  const std::set<std::string> sent(calls.begin(), calls.end());
  const std::string b = kB, c = kC;
  // B's Trojan user was made from another password: it is replaced.
  const std::set<std::string> want = {
      "list shadowsocks", "list trojan",          "list vmess",
      "list vless",       "add shadowsocks " + b, "remove trojan " + b,
      "add trojan " + b,  "add vmess " + b,       "add vless " + b,
      "remove vless " + c};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(calls.size(), want.size());
  EXPECT_EQ(Removals(), Calls{kC});

  Make();  // a core that cannot tell
  core_.CannotTell();
  provisioner_->Survey();
  provisioner_->Listed(List({a}), provisioner_->Stamp(), /*load=*/true);
  provisioner_->WaitIdle();
  Calls want_all = {"list shadowsocks", "list trojan", "list vmess",
                    "list vless"};
  for (const std::string& call : Added(kA)) want_all.push_back(call);
  EXPECT_EQ(core_.TakeCalls(), want_all);
  provisioner_->Survey();
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls(), Calls{}) << "asked again";
}

// After a core restarted, what it holds is asked again: the next answer
// adds only what the listing misses; a core that cannot tell is taken as
// empty.
TEST_F(ProvisionerTest, ARestartedCoreIsAskedWhatItKept) {
  const proto::Account a = Account(kA);
  for (bool tells : {true, false}) {
    SCOPED_TRACE(tells ? "tells" : "cannot tell");
    Make(/*resync=*/true);
    core_.CannotTell();
    Load({a});
    if (tells) {
      core_.Holds({{Slot::kTrojan,
                    {{core::KeyOf(kA), core::SlotData(Slot::kTrojan, a)}}}});
    }
    provisioner_->CoreRestarted(0);
    provisioner_->WaitIdle();
    core_.TakeCalls();
    Answer(a, true);
    provisioner_->WaitIdle();
    Calls want = Added(kA);
    if (tells) want.erase(want.begin() + 1);  // the Trojan user is there
    EXPECT_EQ(core_.TakeCalls(), want);
  }
}

// Two accounts on one core whose VLESS ids differ only in bytes 6-7 (the
// third group): newer cores keep only one of them, so the pair is named,
// once, however often the users are added again.
TEST_F(ProvisionerTest, VlessIdsThatDifferOnlyInBytes6And7AreNamedOnce) {
  const std::string id = "9f0b3a52-53c3-4b7e-a1f4-2a3c3c1d9e10";
  static const struct {
    const char* other;
    bool named;
  } cases[] = {
      {"9f0b3a52-53c3-5b7f-a1f4-2a3c3c1d9e10", true},
      {"9f0b3a5253c30000a1f42a3c3c1d9e10", true},
      {"9F0B3A52-53C3-4B7F-A1F4-2A3C3C1D9E10", true},
      {"9f0b3a52-53c3-4b7e-a1f4-2a3c3c1d9e10", false},  // the same id
      {"9f0b3a52-53c4-4b7e-a1f4-2a3c3c1d9e10", false},  // byte 5
      {"9f0b3a52-53c3-4b7e-a0f4-2a3c3c1d9e10", false},  // byte 8
      {"9f0b3a52-53c3-4b7e-a1f4-2a3c3c1d9e11", false},  // byte 15
      {"short-id", false},
  };
  const std::string message =
      "vless ids differ only in bytes 6-7; Xray 25.8.29 and later cannot "
      "tell the users apart";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    const auto count = [&] {
      return log_.Count(message, {{"hash", kA}, {"other", kB}}, "WARN") +
             log_.Count(message, {{"hash", kB}, {"other", kA}}, "WARN");
    };
    const int before = count();
    Make();
    proto::Account a = Account(kA);
    a.set_uuid(id);
    proto::Account b = Account(kB);
    b.set_uuid(c.other);
    Load({a, b});
    // Every tick adds both again.
    for (int tick = 0; tick < 2; ++tick) {
      Answer(a, true);
      Answer(b, true);
      provisioner_->WaitIdle();
    }
    EXPECT_EQ(count() - before, c.named ? 1 : 0) << log_.Dump();
  }
}

// A deactivation is a "no" as of its stamp. A service may keep the account
// listed: a newer list makes it a member again, and the allowed answer that
// was on its way when the deactivation came, arriving after that list, does
// not serve it again. Only an answer asked for later does.
TEST_F(ProvisionerTest, ADeactivationHoldsThroughANewerListAndALateAnswer) {
  for (bool resync : {false, true}) {
    SCOPED_TRACE(resync ? "resync" : "every tick");
    Make(resync);
    Load({Account(kA)});
    const uint64_t asked = provisioner_->Stamp();  // the report goes out
    provisioner_->Deactivated(kA, provisioner_->Stamp());
    provisioner_->WaitIdle();
    EXPECT_EQ(core_.TakeCalls(), Removed(kA));
    provisioner_->Listed(List({Account(kA)}), provisioner_->Stamp(), false);
    provisioner_->Answered(Account(kA), /*allowed=*/true, asked, asked);
    provisioner_->WaitIdle();
    const Calls after = core_.TakeCalls();
    for (const std::string& call : after) {
      EXPECT_FALSE(absl::StartsWith(call, "add ")) << call;
    }
    Answer(Account(kA), true);  // asked after the deactivation
    provisioner_->WaitIdle();
    EXPECT_EQ(core_.TakeCalls(), Added(kA));
  }
}

// A port out of range is refused by the driver before any request: the
// inbound is absent, not failed, so no tick removes or adds it. The
// refusal is told once per change of the account's data.
TEST_F(ProvisionerTest, ARefusedPortSendsNothingAndIsToldOncePerChange) {
  const auto own_inbound_calls = [](const Calls& calls) {
    int n = 0;
    for (const std::string& call : calls) {
      n += absl::StrContains(call, "shadowsocks") ? 1 : 0;
    }
    return n;
  };
  for (bool resync : {false, true}) {
    SCOPED_TRACE(resync ? "resync" : "every tick");
    const int told = log_.Count("account data refused");
    Make(resync);
    provisioner_->Listed(List({Account(kA, 70000)}), provisioner_->Stamp(),
                         /*load=*/true);
    provisioner_->WaitIdle();
    for (int tick = 0; tick < 3; ++tick) {
      Answer(Account(kA, 70000), true);
      provisioner_->WaitIdle();
    }
    EXPECT_EQ(own_inbound_calls(core_.TakeCalls()), 0);
    EXPECT_EQ(log_.Count("account data refused",
                         {{"id", kA}, {"inbound", "shadowsocks"},
                          {"error", "port out of range"}},
                         "WARN"),
              told + 1);
    // Other data: told again, once; still nothing sent for the inbound.
    for (int tick = 0; tick < 2; ++tick) {
      Answer(Account(kA, 70001), true);
      provisioner_->WaitIdle();
    }
    EXPECT_EQ(own_inbound_calls(core_.TakeCalls()), 0);
    EXPECT_EQ(log_.Count("account data refused"), told + 2);
    // Not served and served again with the same data: nothing new to tell.
    Answer(Account(kA, 70001), false);
    provisioner_->WaitIdle();
    Answer(Account(kA, 70001), true);
    provisioner_->WaitIdle();
    EXPECT_EQ(log_.Count("account data refused"), told + 2);
    // A port in range gets its inbound.
    core_.TakeCalls();
    Answer(Account(kA, 2000), true);
    provisioner_->WaitIdle();
    const Calls calls = core_.TakeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        std::string("add shadowsocks ") + kA),
              calls.end());
    EXPECT_EQ(own_inbound_calls(calls), 1);
  }
}

// Two accounts of one core with one Shadowsocks port: the first in the list
// gets it, the other no own inbound, named once with both hashes and the
// port. The one that holds the port keeps it whatever order later lists
// come in; once it moves away, the other gets the port.
TEST_F(ProvisionerTest, ASharedPortIsTheHoldersUntilItMovesAway) {
  const std::string a_add = std::string("add shadowsocks ") + kA;
  const std::string b_add = std::string("add shadowsocks ") + kB;
  const auto sent = [](const Calls& calls, const std::string& call) {
    return std::count(calls.begin(), calls.end(), call);
  };
  const auto warnings = [&] {
    return log_.Count("shadowsocks port held by another account",
                      {{"id", kB}, {"holder", kA}, {"port", "2000"}}, "WARN");
  };
  for (bool resync : {false, true}) {
    SCOPED_TRACE(resync ? "resync" : "every tick");
    const int before = warnings();
    Make(resync);
    provisioner_->Listed(List({Account(kA), Account(kB)}),
                         provisioner_->Stamp(), /*load=*/true);
    provisioner_->WaitIdle();
    Calls calls = core_.TakeCalls();
    EXPECT_EQ(sent(calls, a_add), 1);
    EXPECT_EQ(sent(calls, b_add), 0);
    EXPECT_EQ(provisioner_->SharedPorts(), 1u);
    // Later lists name B first; ticks come and go.
    for (int tick = 0; tick < 3; ++tick) {
      provisioner_->Listed(List({Account(kB), Account(kA)}),
                           provisioner_->Stamp(), false);
      Answer(Account(kB), true);
      Answer(Account(kA), true);
      provisioner_->WaitIdle();
    }
    calls = core_.TakeCalls();
    EXPECT_EQ(sent(calls, b_add), 0);
    EXPECT_EQ(sent(calls, std::string("remove shadowsocks ") + kA), 0);
    EXPECT_EQ(warnings() - before, 1) << log_.Dump();
    EXPECT_EQ(provisioner_->SharedPorts(), 1u);
    // A moves to a port of its own: its old inbound goes, then B's answer
    // gives B the port.
    Answer(Account(kA, 2001), true);
    provisioner_->WaitIdle();
    Answer(Account(kB), true);
    provisioner_->WaitIdle();
    calls = core_.TakeCalls();
    EXPECT_EQ(sent(calls, b_add), 1);
    EXPECT_EQ(sent(calls, a_add), 1);  // on 2001
    EXPECT_EQ(provisioner_->SharedPorts(), 0u);
    EXPECT_EQ(warnings() - before, 1);
  }
}

// A port held by an account that is no longer served is free once its
// inbound is confirmed gone; one whose removal failed still holds it.
TEST_F(ProvisionerTest, APortIsFreedOnlyWhenItsInboundIsGone) {
  Make(/*resync=*/true);
  Load({Account(kA)});
  core_.Script(std::string("remove shadowsocks ") + kA,
               absl::DeadlineExceededError("deadline"));
  Answer(Account(kA), false);
  provisioner_->WaitIdle();
  provisioner_->Activated(Account(kB), provisioner_->Stamp());
  provisioner_->WaitIdle();
  Calls calls = core_.TakeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       std::string("add shadowsocks ") + kB),
            0);
  EXPECT_EQ(provisioner_->SharedPorts(), 1u);
  // The next tick completes A's removal; B's next answer takes the port.
  Answer(Account(kA), false);
  provisioner_->WaitIdle();
  Answer(Account(kB), true);
  provisioner_->WaitIdle();
  calls = core_.TakeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       std::string("add shadowsocks ") + kB),
            1);
  EXPECT_EQ(provisioner_->SharedPorts(), 0u);
}

// The final reading follows a removal that removed something, once; the
// removals that find everything gone already (every tick without resync)
// read nothing more. A removal completed over two ticks reads once, also
// when its last step finds the user gone already.
TEST_F(ProvisionerTest, OnlyARemovalThatRemovedSomethingIsRead) {
  Make();
  Load({Account(kA)});
  Answer(Account(kA), false);
  provisioner_->WaitIdle();
  EXPECT_EQ(Removals(), Calls{kA});
  for (const std::string& call : Removed(kA)) {
    for (int tick = 0; tick < 3; ++tick) {
      core_.Script(call, absl::UnknownError("user not found"));
    }
  }
  for (int tick = 0; tick < 3; ++tick) {
    Answer(Account(kA), false);
    provisioner_->WaitIdle();
  }
  EXPECT_EQ(core_.TakeCalls().size(), 4u + 3 * 4u);  // still asked each tick
  EXPECT_EQ(Removals(), Calls{kA});

  Make(/*resync=*/true);  // only the step that failed is sent again
  Load({Account(kB)});
  core_.Script(std::string("remove vless ") + kB,
               absl::DeadlineExceededError("deadline"));
  Answer(Account(kB), false);
  provisioner_->WaitIdle();
  EXPECT_EQ(Removals(), Calls{kA});  // not all gone yet
  core_.Script(std::string("remove vless ") + kB,
               absl::UnknownError("user not found"));
  Answer(Account(kB), false);
  provisioner_->WaitIdle();
  EXPECT_EQ(core_.TakeCalls().back(), std::string("remove vless ") + kB);
  EXPECT_EQ(Removals(), (Calls{kA, kB}));
}

}  // namespace
}  // namespace api::testing
