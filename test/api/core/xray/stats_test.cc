/*
 * Checks how traffic counters and uptime are read from simulated cores. Counters are planted in a
 * core's model, either directly or as traffic of an added user, and read back through `GetStats`
 * for one user or `QueryTraffic` for a whole core; the model then shows what the reading did to
 * them. Unless told otherwise a reading resets the counters, so a second one reports only what
 * came in between. The last test runs additions, readings and removals from several threads
 * against two cores.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/core/xray/fixture.h"

namespace xray {
namespace {

// The core names a user's counters by e-mail and direction, and the e-mail is the account hash.
// Both directions add up to one total per user.
const std::string kUplink = "user>>>" + kHash + ">>>traffic>>>uplink";
const std::string kDownlink = "user>>>" + kHash + ">>>traffic>>>downlink";

using StatsTest = DriverTest;

TEST_F(StatsTest, SumsTheCountersThatAnswerAndResetsThem) {
  static const struct {
    const char* name;
    // An absent value means the counter does not exist on the core, which is different from a
    // counter that stands at 0.
    std::optional<int64_t> uplink, downlink;
    int64_t total;
  } cases[] = {
      {"both", 100, 250, 350},
      {"uplink at 0", 0, 250, 250},
      {"downlink missing", 100, std::nullopt, 100},
      {"uplink missing", std::nullopt, 250, 250},
      {"neither", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sims_.clear();
    StartCores(1);
    Connect(AllProtocols());
    if (c.uplink) sims_[0]->model().SetCounter(kUplink, *c.uplink);
    if (c.downlink) sims_[0]->model().SetCounter(kDownlink, *c.downlink);
    EXPECT_EQ(api_->GetStats(kHash), c.total);
    // A reset puts an existing counter at 0 and must not create one that was missing.
    EXPECT_EQ(sims_[0]->model().Counter(kUplink),
              c.uplink ? std::optional<int64_t>(0) : std::nullopt);
    EXPECT_EQ(sims_[0]->model().Counter(kDownlink),
              c.downlink ? std::optional<int64_t>(0) : std::nullopt);
    EXPECT_EQ(api_->GetStats(kHash), 0);  // nothing since the last reading
  }
}

TEST_F(StatsTest, ReadsTrafficOfAnAddedUserAndZeroFromADownCore) {
  StartCores(1);
  Connect(AllProtocols());
  ASSERT_TRUE(api_->AddUser(MakeAccount(kHash, 4464, "id")).ok());
  EXPECT_EQ(api_->GetStats(kHash), 0);  // no traffic yet: no counters
  ASSERT_TRUE(sims_[0]->model().AddTraffic(kHash, 1000, 24));
  EXPECT_EQ(api_->GetStats(kHash), 1024);
  sims_[0]->Stop();
  // `GetStats` returns a bare number, so an unreachable core looks the same as a user without
  // traffic. `QueryTraffic` carries a status that tells the two apart.
  EXPECT_EQ(api_->GetStats(kHash), 0);
}

TEST_F(StatsTest, QueriesEveryUserOfOneCoreAtOnceAndLeavesOtherCounters) {
  const std::string other = "ffffffffffffffffffffffffffffffff";
  const std::string inbound = "inbound>>>vless-in>>>traffic>>>uplink";
  StartCores(1);
  Connect(AllProtocols());
  sims_[0]->model().SetCounter(kUplink, 100);
  sims_[0]->model().SetCounter(kDownlink, 250);
  // Together with the uplink of 1 set next, this user's sum would overflow; the expected total
  // stays at INT64_MAX.
  sims_[0]->model().SetCounter("user>>>" + other + ">>>traffic>>>downlink",
                               INT64_MAX);
  sims_[0]->model().SetCounter("user>>>" + other + ">>>traffic>>>uplink", 1);
  sims_[0]->model().SetCounter(inbound, 7);
  ::core::Reading reading = api_->QueryTraffic(0);
  ASSERT_TRUE(reading.status.ok()) << reading.status;
  EXPECT_EQ(reading.traffic, (::core::Traffic{{::core::KeyOf(kHash), 350},
                                             {::core::KeyOf(other), INT64_MAX}}));
  EXPECT_EQ(sims_[0]->model().Counter(kUplink), 0);
  EXPECT_EQ(sims_[0]->model().Counter(inbound), 7);  // not the agent's
  reading = api_->QueryTraffic(0);
  ASSERT_TRUE(reading.status.ok());
  // After a reset the counters still exist, so both users remain in the reading with 0 and do not
  // disappear from it.
  EXPECT_EQ(reading.traffic, (::core::Traffic{{::core::KeyOf(kHash), 0},
                                             {::core::KeyOf(other), 0}}));
  // Two calls made two requests however many users there are, and none of the per-user kind.
  EXPECT_EQ(sims_[0]->RequestCount(coresim::Method::kQueryStats), 2u);
  EXPECT_EQ(sims_[0]->RequestCount(coresim::Method::kGetStats), 0u);
  // With one core, index 1 is out of range and comes back as an error status.
  EXPECT_FALSE(api_->QueryTraffic(1).status.ok());  // no such core
  sims_[0]->Stop();
  EXPECT_FALSE(api_->QueryTraffic(0).status.ok());
}

// A core that has seen 60,000 users answers one traffic query with some
// 7 MB, past gRPC's default receive limit, or sixteen queries with a
// sixteenth each: either way every counter is read, and read without reset
// the counters keep their values.
TEST_F(StatsTest, EveryCounterOfABigCoreIsReadAndLeftAsItIs) {
  constexpr int kUsers = 60000;
  StartCores(1);
  Connect(AllProtocols());
  auto hash_of = [](int i) {
    char text[33];
    // The product wraps at 32 bits. The multiplier is odd, so different values of `i` still give
    // different results and no two users share a hash. The buffer holds 32 digits and the
    // terminator.
    std::snprintf(text, sizeof text, "%032x", i * 2654435761u);
    return std::string(text);
  };
  for (int i = 0; i < kUsers; ++i) {
    const std::string user = "user>>>" + hash_of(i) + ">>>traffic>>>";
    sims_[0]->model().SetCounter(user + "uplink", i);
    // The uplink differs from user to user, so each total is unique and a total booked to the
    // wrong user is noticed.
    sims_[0]->model().SetCounter(user + "downlink", 1000000007);
  }
  // Reading at once a second time, after the pieces, shows that neither of the earlier rounds
  // reset anything.
  for (bool in_pieces : {false, true, false}) {
    SCOPED_TRACE(in_pieces ? "in pieces" : "at once");
    // The core's request count runs on over the rounds, so each round is measured as a difference.
    const uint64_t queries =
        sims_[0]->RequestCount(coresim::Method::kQueryStats);
    ::core::Reading reading =
        api_->QueryTraffic(0, {.reset = false, .in_pieces = in_pieces});
    ASSERT_TRUE(reading.status.ok()) << reading.status;
    EXPECT_EQ(sims_[0]->RequestCount(coresim::Method::kQueryStats) - queries,
              in_pieces ? 16u : 1u);
    ASSERT_EQ(reading.traffic.size(), static_cast<size_t>(kUsers));
    // Mistakes are counted and checked once, so that a broken reading does not print up to 60,000
    // failures.
    int wrong = 0;
    for (int i = 0; i < kUsers; ++i) {
      auto it = reading.traffic.find(::core::KeyOf(hash_of(i)));
      if (it == reading.traffic.end() || it->second != i + 1000000007) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// In pieces only account hashes are read and reset: an operator's user
// whose e-mail does not start with a hexadecimal digit keeps its counters.
// A piece that fails ends the query: the next pieces are not asked.
TEST_F(StatsTest, PiecesReadAccountHashesAndStopAtAFailure) {
  // The e-mail starts with "o", which is not a hexadecimal digit, so no piece asks for it.
  const std::string own = "user>>>operator>>>traffic>>>uplink";
  StartCores(1);
  Connect(AllProtocols());
  sims_[0]->model().SetCounter(kUplink, 100);
  sims_[0]->model().SetCounter(own, 7);
  ::core::Reading reading = api_->QueryTraffic(0, {.in_pieces = true});
  ASSERT_TRUE(reading.status.ok()) << reading.status;
  EXPECT_EQ(reading.traffic,
            (::core::Traffic{{::core::KeyOf(kHash), 100}}));
  // Setting only `in_pieces` leaves `reset` at its default, and the counter at 0 shows that this
  // default is to reset.
  EXPECT_EQ(sims_[0]->model().Counter(kUplink), 0);
  EXPECT_EQ(sims_[0]->model().Counter(own), 7);

  sims_[0]->Fail(coresim::Method::kQueryStats,
                 grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1);
  const uint64_t queries = sims_[0]->RequestCount(coresim::Method::kQueryStats);
  reading = api_->QueryTraffic(0, {.in_pieces = true});
  EXPECT_EQ(reading.status.code(), absl::StatusCode::kUnavailable);
  // A difference of 16 would mean that the pieces after the failed one were still asked.
  EXPECT_EQ(sims_[0]->RequestCount(coresim::Method::kQueryStats) - queries, 1u);
}

TEST_F(StatsTest, UptimeStartsAgainWhenTheCoreRestarts) {
  StartCores(1);
  Connect(AllProtocols());
  ASSERT_TRUE(api_->AddUser(MakeAccount(kHash, 0, "id")).ok());
  // Gives the core a user and counters to lose, so the checks after the restart mean something.
  ASSERT_TRUE(sims_[0]->model().AddTraffic(kHash, 1, 1));
  absl::StatusOr<uint32_t> before = api_->Uptime(0);
  ASSERT_TRUE(before.ok()) << before.status();
  EXPECT_EQ(*before, sims_[0]->Uptime());
  ASSERT_TRUE(sims_[0]->Restart().ok());
  // Users added at run time and their counters are gone after a restart. A drop in uptime is how a
  // caller can notice this and add the users again.
  EXPECT_TRUE(sims_[0]->model().Users("vless-in").empty());
  EXPECT_EQ(sims_[0]->model().Counter(kUplink), std::nullopt);
  absl::StatusOr<uint32_t> after = api_->Uptime(0);
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_EQ(*after, 0u);
  sims_[0]->Stop();
  EXPECT_FALSE(api_->Uptime(0).ok());
}

// Many threads add, meter and remove users at once over two cores; every
// user ends up added exactly once on its own core and removed again.
TEST_F(StatsTest, ManyThreadsAtOnceOnTwoCores) {
  StartCores(2);
  Connect(AllProtocols());
  constexpr int kThreads = 8, kUsers = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&, t] {
      for (int u = 0; u < kUsers; ++u) {
        char hash[33];
        // The number is unique over all threads, 0 to 319, so no two of them work on the same
        // user, and the ports 10000 to 10319 do not collide either.
        std::snprintf(hash, sizeof hash, "%032x", t * kUsers + u);
        proto::Account account =
            MakeAccount(hash, 10000 + t * kUsers + u, "id" + std::to_string(u));
        if (!api_->AddUser(account).ok()) ++failures;
        api_->GetStats(hash);
        if (!api_->RemoveUser(hash).ok()) ++failures;
      }
    });
  }
  // All threads must be done before the models and request logs are read below.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& sim : sims_) {
    EXPECT_TRUE(sim->model().Users("vless-in").empty());
    // Three are the shared inbounds; one more would be a user's Shadowsocks inbound left behind.
    EXPECT_EQ(sim->model().Inbounds().size(), 3u);
    // Users are spread by hash: each core saw about half of them.
    size_t adds = 0;
    for (const coresim::Request& r : sim->Requests()) {
      adds += r.method == coresim::Method::kAddInbound;
    }
    // The check is exact: the 320 consecutive hashes split into 160 for each core. An addition
    // sent twice or to the wrong core would change a count.
    EXPECT_EQ(adds, kThreads * kUsers / 2);
  }
}

}  // namespace
}  // namespace xray
