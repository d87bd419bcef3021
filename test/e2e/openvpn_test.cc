// OpenVPN accounting across restarts of tarn: sessions in a version 2
// status file, tarn stopped and started again with the same state file
// while the counters grow, one name's reports refused before the restart.
#include <sys/stat.h>

#include <string>

#include "api/openvpn/status_file.h"
#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using openvpn::testing::Client;

constexpr int64_t kUnit = 65536;  // 1/16 MiB: every sum stays exact
constexpr double kUnitMiB = 1.0 / 16;


TEST(OpenVpnRestartTest, EverySessionIsReportedExactlyOnceAcrossRestarts) {
  Node node;
  const std::string status = node.dir() + "/status-server.log";
  const auto write = [&](int64_t alice_in, int64_t alice_out, int64_t bob_in,
                         int64_t bob_out) {
    openvpn::testing::WriteFile(
        status, openvpn::testing::TaggedStatusFile(
                    ',', {Client{"alice", alice_in * kUnit, alice_out * kUnit,
                                 "2026-12-17 04:35:08", "1797482108"},
                          Client{"bob", bob_in * kUnit, bob_out * kUnit,
                                 "2026-12-17 04:35:09", "1797482109"}}));
  };
  const auto usage_is = [&](const std::string& name, int64_t units) {
    return WaitUntil(
        [&] { return node.cache().UsageOfUsername(name) == units * kUnitMiB; },
        10s);
  };
  write(1, 2, 3, 1);
  Node::Options options;
  options.accounts = 1;
  options.openvpn_status = status;
  options.state_file = node.dir() + "/state";
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
  ASSERT_TRUE(usage_is("alice", 3)) << node.tarn().Tail();
  ASSERT_TRUE(usage_is("bob", 4)) << node.tarn().Tail();

  // alice's reports are refused while both sessions move.
  node.cache().SetFault(
      "SetUsage:alice",
      devcache::Fault::Error(grpc::StatusCode::FAILED_PRECONDITION, "refused"));
  write(5, 6, 4, 2);  // alice +8, bob +2
  ASSERT_TRUE(usage_is("bob", 6)) << node.tarn().Tail();
  // Two refusals: the tick of the first has kept its state.
  ASSERT_TRUE(node.tarn().WaitFor(
      {kMsg + "failed to update traffic\"", "\"username\":\"alice\""}, 2, 10s))
      << node.tarn().Tail();

  // Stopped, the sessions move on; the service takes alice's reports again.
  ASSERT_TRUE(node.StopTarn()) << node.tarn().Tail();
  write(7, 6, 4, 5);  // alice +2, bob +3
  node.cache().ClearFaults();
  struct stat st;
  ASSERT_EQ(stat(options.state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(node.StartTarn()) << node.tarn().Tail();
  EXPECT_TRUE(node.tarn().WaitFor({kMsg + "[metrics] state loaded\""}, 1, 5s))
      << node.tarn().Tail();
  // Each name's usage is what its session moved in all: its counters now.
  ASSERT_TRUE(usage_is("alice", 13)) << node.tarn().Tail();
  ASSERT_TRUE(usage_is("bob", 9)) << node.tarn().Tail();
  // ...and stays so over later ticks: nothing is counted twice.
  const uint64_t reports = node.cache().ReportCount();
  ASSERT_TRUE(node.cache().WaitForReports(reports + 6, 10s));
  EXPECT_EQ(node.cache().UsageOfUsername("alice"), 13 * kUnitMiB);
  EXPECT_EQ(node.cache().UsageOfUsername("bob"), 9 * kUnitMiB);
  EXPECT_EQ(node.tarn().Count({kMsg + "failed to load state\""}), 0u);
  EXPECT_EQ(node.tarn().Count({kMsg + "failed to get stats\""}), 0u);
}

}  // namespace
}  // namespace e2e
