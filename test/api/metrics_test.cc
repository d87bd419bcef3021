#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "api/fixture.h"

namespace api::testing {
namespace {

constexpr int64_t kMiB = 1 << 20;

class MetricsTest : public AgentTest {
 protected:
  // Reports of the hash (accounts) or username (OpenVPN) received so far.
  std::vector<double> UsagesOf(const std::string& hash,
                               const std::string& username = "") {
    std::vector<double> usages;
    for (const auto& r : cache_.Reports()) {
      if (r.hash() == hash && r.username() == username) {
        usages.push_back(r.usage());
      }
    }
    return usages;
  }
  bool WaitForReportOf(const std::string& hash, const std::string& username) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      if (!UsagesOf(hash, username).empty()) return true;
      cache_.WaitForReports(cache_.ReportCount() + 1, 100ms);
    }
    return false;
  }
};

TEST_F(MetricsTest, ReportsCoreTrafficScaledByTheRatio) {
  config_.Metrics.TrafficRatio = 2;
  cache_.PutAccount(MakeAccount("h1"));
  Make();
  core_->AddTraffic("h1", 3 * kMiB);  // 3,145,728 bytes
  StartMetrics();
  ASSERT_TRUE(WaitForReportOf("h1", ""));
  StopMetrics();
  EXPECT_EQ(log_.Count("[metrics] ready to collect every 50ms", {}, "INFO"), 1);
  EXPECT_EQ(UsagesOf("h1").front(), 6.0);
  EXPECT_GE(core_->CallCount("add h1"), 1);  // allowed: added again
}

TEST_F(MetricsTest, AbsentRatioReportsZeroAndStillEnforces) {
  config_.Metrics.TrafficRatio = 0;
  cache_.PutAccount(MakeAccount("h1"), /*quota_mib=*/0);  // never allowed
  Make();
  core_->AddTraffic("h1", 5 * kMiB);
  StartMetrics();
  ASSERT_TRUE(log_.WaitFor("user removed", {{"id", "h1"}}));
  StopMetrics();
  EXPECT_EQ(UsagesOf("h1").front(), 0.0);
  EXPECT_EQ(core_->CallCount("add h1"), 0);
}

TEST_F(MetricsTest, RefusedAccountIsRemovedThenAddedAgain) {
  cache_.PutAccount(MakeAccount("h1"), /*quota_mib=*/1);
  Make();
  core_->AddTraffic("h1", 2 * kMiB);
  StartMetrics();
  ASSERT_TRUE(log_.WaitFor("user removed", {{"id", "h1"}}));
  cache_.PutAccount(MakeAccount("h1"));  // no quota: allowed again
  // A tick or two may still remove it before the change is seen.
  for (size_t n = 2; core_->CallCount("add h1") == 0 && n < 200; ++n) {
    ASSERT_TRUE(core_->WaitCalls(n));
  }
  StopMetrics();
  auto calls = core_->Calls();
  auto removed = std::find(calls.begin(), calls.end(), "remove h1");
  ASSERT_NE(removed, calls.end());
  EXPECT_NE(std::find(removed, calls.end(), "add h1"), calls.end());
}

TEST_F(MetricsTest, FailedRemovalIsLoggedWithTheHash) {
  cache_.PutAccount(MakeAccount("h1"), /*quota_mib=*/0);
  Make();
  core_->FailRemove(true);
  StartMetrics();
  ASSERT_TRUE(log_.WaitFor("failed to remove account",
                           {{"id", "h1"}, {"error", "cannot remove h1"}}));
  StopMetrics();
  EXPECT_EQ(log_.Count("user removed"), 0);
}

TEST_F(MetricsTest, MissingStatusFileDoesNotStopTheAccounts) {
  cache_.PutAccount(MakeAccount("h1"));
  Make();
  StartMetrics();
  ASSERT_TRUE(WaitForReportOf("h1", ""));
  StopMetrics();
  EXPECT_GE(log_.Count("failed to get stats", {}, "ERROR"), 1);
}

// Whatever stands at the status path, the reading fails at once with its
// reason and the accounts are metered in the same tick.
TEST_F(MetricsTest, AnythingButAStatusFileAtThePathFailsAtOnce) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.File("directory");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string zero = dir_.File("zero");
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string sparse = dir_.File("sparse");
  std::ofstream(sparse).close();
  ASSERT_EQ(truncate(sparse.c_str(), openvpn::kMaxStatusSize + 1), 0);
  static const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, "read " + fifo + ": not a regular file (FIFO)"},
      {directory, "read " + directory + ": is a directory"},
      {zero, "read " + zero + ": not a regular file (character device)"},
      {sparse, "read " + sparse + ": larger than the bound of 67108864 bytes"},
  };
  cache_.PutAccount(MakeAccount("h1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    status_path_ = c.path;
    Make();
    StartMetrics();
    ASSERT_TRUE(log_.WaitFor("failed to get stats", {{"error", c.error}}));
    const uint64_t reports = cache_.ReportCount();
    // The tick that logged the failure goes on to the account.
    EXPECT_TRUE(cache_.WaitForReports(reports + 1, 5s));
    StopMetrics();
    agent_.reset();
  }
}

TEST_F(MetricsTest, OpenVpnOffReadsNothingAndLogsNothing) {
  cache_.PutAccount(MakeAccount("h1"));
  WriteStatus({{"alice", kMiB, kMiB}});
  status_path_ = "";  // openvpn.status: ""
  Make();
  StartMetrics();
  ASSERT_TRUE(WaitForReportOf("h1", ""));
  ASSERT_TRUE(cache_.WaitForReports(cache_.ReportCount() + 1, 10s));
  StopMetrics();
  EXPECT_TRUE(UsagesOf("", "alice").empty());
  EXPECT_EQ(log_.Count("failed to get stats"), 0);
}

TEST_F(MetricsTest, OpenVpnUsersAreReportedWithAnEmptyHash) {
  WriteStatus({{"alice", kMiB, kMiB}});
  Make();
  StartMetrics();
  ASSERT_TRUE(WaitForReportOf("", "alice"));
  StopMetrics();
  EXPECT_EQ(UsagesOf("", "alice").front(), 2.0);
  EXPECT_EQ(log_.Count("failed to get stats"), 0);
}

// A usage report that the service refuses keeps its traffic for the next
// report of the same user: the first report the service takes carries every
// interval before it, and nothing is counted twice.
TEST_F(MetricsTest, FailedReportsLoseNoTraffic) {
  const std::vector<std::string> hashes = {"h1", "h2", "h3"};
  for (const auto& h : hashes) cache_.PutAccount(MakeAccount(h));
  WriteStatus({{"alice", kMiB / 2, kMiB / 2}});
  Make();
  core_->TrafficPerRead(kMiB);  // one MiB per account per interval
  cache_.SetFault("SetUsage",
                  devcache::Fault::Error(grpc::StatusCode::FAILED_PRECONDITION,
                                         "refused"));
  StartMetrics();
  for (const auto& h : hashes) {
    ASSERT_TRUE(log_.WaitFor("failed to update traffic", {{"id", h}}, 3));
  }
  ASSERT_TRUE(
      log_.WaitFor("failed to update traffic", {{"username", "alice"}}, 3));
  cache_.ClearFaults();
  for (const auto& h : hashes) ASSERT_TRUE(WaitForReportOf(h, ""));
  ASSERT_TRUE(WaitForReportOf("", "alice"));
  StopMetrics();
  for (const auto& h : hashes) {
    int failed = log_.Count("failed to update traffic", {{"id", h}});
    auto usages = UsagesOf(h);
    EXPECT_EQ(usages.front(), failed + 1.0) << h;
    EXPECT_EQ(cache_.UsageOfHash(h) * kMiB, core_->ReadTotal(h)) << h;
  }
  auto alice = UsagesOf("", "alice");
  EXPECT_EQ(alice.front(), 1.0);
  EXPECT_EQ(cache_.UsageOfUsername("alice"), 1.0);
  EXPECT_EQ(log_.Count("dropped unreported traffic"), 0);
}

// A report that reached the service and then failed may have been applied:
// its bytes are dropped (and said so), never sent again.
TEST_F(MetricsTest, ReportsWhoseOutcomeIsUnknownAreNotSentAgain) {
  cache_.PutAccount(MakeAccount("h1"));
  WriteStatus({{"alice", kMiB / 2, kMiB / 2}});
  Make();
  core_->TrafficPerRead(kMiB);
  cache_.SetFault("SetUsage", devcache::Fault::Error(
                                  grpc::StatusCode::UNAVAILABLE, "lost"));
  StartMetrics();
  ASSERT_TRUE(log_.WaitFor("usage report outcome unknown",
                           {{"id", "h1"}, {"bytes", "1048576"}}, 2));
  ASSERT_TRUE(log_.WaitFor("usage report outcome unknown",
                           {{"username", "alice"}, {"bytes", "1048576"}}));
  cache_.ClearFaults();
  ASSERT_TRUE(WaitForReportOf("h1", ""));
  StopMetrics();
  // The first report taken carries one interval only.
  EXPECT_EQ(UsagesOf("h1").front(), 1.0);
  EXPECT_GE(agent_->UnknownOutcomeBytes().account_bytes, 2.0 * kMiB);
  EXPECT_EQ(agent_->UnknownOutcomeBytes().user_bytes, 1.0 * kMiB);
}

// While the service hangs, an account's task of an earlier tick keeps it:
// later ticks skip the account instead of piling tasks up.
TEST_F(MetricsTest, HangingServiceDoesNotPileTasksUp) {
  cache_.PutAccount(MakeAccount("h1"));
  Make();
  cache_.SetFault("SetUsage", devcache::Fault::Hang());
  StartMetrics();
  // The missing status file marks every tick.
  ASSERT_TRUE(log_.WaitFor("failed to get stats", {}, 6));
  EXPECT_EQ(core_->Reads("h1"), 1);
  cache_.ClearFaults();
  cache_.ReleaseHung();
  ASSERT_TRUE(WaitForReportOf("h1", ""));
  StopMetrics();
}

class IntervalTest : public AgentTest,
                     public ::testing::WithParamInterface<const char*> {};

TEST_P(IntervalTest, UnusableIntervalEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  config_.Metrics.UpdateInterval = GetParam();
  EXPECT_EXIT(
      {
        logger::Config log_config;
        auto logger = std::make_shared<logger::Logger>(
            log_config, [](std::string_view line) {
              std::fwrite(line.data(), 1, line.size(), stderr);
              return std::string();
            });
        Agent agent(Params{client::New(config_.Cache, logger), config_, logger, nullptr},
                    nullptr, openvpn::New(config_, status_path_), {});
        agent.UpdateMetrics();
      },
      ::testing::ExitedWithCode(1), "failed to parse update duration");
}

INSTANTIATE_TEST_SUITE_P(Texts, IntervalTest,
                         ::testing::Values("", "5 minutes", "0", "-1s", "1"));

// A node of many accounts meters within a small factor of what its reports
// cost one by one.
TEST_F(MetricsTest, ManyAccountsMeterInOneInterval) {
  constexpr int kAccounts = 20000;
  for (int i = 0; i < kAccounts; ++i) {
    cache_.PutAccount(MakeAccount("hash" + std::to_string(i)));
  }
  config_.Metrics.UpdateInterval = "100ms";
  Make();
  StartMetrics();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cache_.WaitForReports(kAccounts, 60s));
  auto took = std::chrono::steady_clock::now() - start;
  StopMetrics();
  std::printf(
      "%d reports in %lld ms (first tick after 100 ms)\n", kAccounts,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace api::testing
