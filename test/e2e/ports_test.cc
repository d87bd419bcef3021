// Own Shadowsocks inbounds of the real binary: a port out of range is never
// asked for, and two accounts of one core never share a port.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e/node.h"
#include "e2e/releases.h"
#include "gtest/gtest.h"
#include "http/client.h"
#include "telemetry/scrape.h"

namespace e2e {
namespace {

using ::http::testing::Exchange;
using ::telemetry::testing::SeriesValue;


double Gauge(Node& node, const std::string& series) {
  auto answer = Exchange(node.telemetry_port(),
                         "GET /metrics HTTP/1.1\r\nHost: t\r\n"
                         "Connection: close\r\n\r\n");
  if (!answer || answer->status != 200) return -1;
  return SeriesValue(answer->body, series).value_or(-1);
}

bool HasInbound(coresim::Server& core, const std::string& tag) {
  const std::vector<std::string> tags = core.model().Inbounds();
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Waits until `ticks` more ticks have reported `listed` accounts each.
void WaitForTicks(Node& node, int ticks, int listed) {
  devcache::Server& cache = node.cache();
  ASSERT_TRUE(cache.WaitForReports(cache.ReportCount() + ticks * listed, 10s))
      << node.tarn().Tail();
}

class PortsTest : public ::testing::TestWithParam<coresim::Version> {};

INSTANTIATE_TEST_SUITE_P(Releases, PortsTest, Releases(), ReleaseName);

// An account whose port does not fit 16 bits gets its other users and no
// request at all for its own inbound, tick after tick; the refusal is told
// once.
TEST_P(PortsTest, APortOutOfRangeIsNeverAskedFor) {
  for (const std::string resync : {"", "1h"}) {
    SCOPED_TRACE(resync.empty() ? "every tick" : "resync");
    Node node({}, GetParam());
    ASSERT_TRUE(
        node.Start({.accounts = 0, .shadowsocks = true, .resync = resync}))
        << node.tarn().Tail();
    proto::Account account = MakeAccount(0);
    account.set_port(70000);
    node.cache().PutAccount(account);
    ASSERT_TRUE(WaitUntil([&] { return node.HasUser(account.hash()); }, 5s))
        << node.tarn().Tail();
    WaitForTicks(node, 4, 1);
    coresim::Server& core = node.CoreOf(account.hash());
    EXPECT_EQ(core.RequestCount(coresim::Method::kAddInbound), 0u);
    EXPECT_EQ(core.RequestCount(coresim::Method::kRemoveInbound), 0u);
    EXPECT_EQ(node.tarn().Count({kMsg + "account data refused\"",
                                 "\"id\":\"" + account.hash() + "\"",
                                 "out of range"}),
              1u)
        << node.tarn().Tail();
  }
}

// Two accounts of one core given one port: the one that holds it keeps
// it, the other gets no own inbound (and is named once, with the port and
// both hashes, never a password, and counted) until the port is free.
TEST_P(PortsTest, AnAccountLeftWithoutItsPortGetsItOnceItIsFree) {
  Node node({}, GetParam());
  ASSERT_TRUE(
      node.Start({.accounts = 0, .shadowsocks = true, .telemetry = true}))
      << node.tarn().Tail();
  // Two accounts that live on one core.
  proto::Account holder = MakeAccount(0);
  proto::Account other = MakeAccount(1);
  for (int i = 2; &node.CoreOf(other.hash()) != &node.CoreOf(holder.hash());
       ++i) {
    other = MakeAccount(i);
  }
  coresim::Server& core = node.CoreOf(holder.hash());
  const int port = FreePort();
  holder.set_port(port);
  other.set_port(port);
  node.cache().PutAccount(holder);
  ASSERT_TRUE(WaitUntil([&] { return HasInbound(core, holder.hash()); }, 5s))
      << node.tarn().Tail();
  node.cache().PutAccount(other);
  const std::vector<std::string> warning = {
      kMsg + "shadowsocks port held by another account\"",
      "\"id\":\"" + other.hash() + "\"", "\"holder\":\"" + holder.hash() + "\"",
      "\"port\":\"" + std::to_string(port) + "\""};
  ASSERT_TRUE(node.tarn().WaitFor(warning, 1, 5s)) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.HasUser(other.hash()); }, 5s));
  WaitForTicks(node, 4, 2);
  EXPECT_FALSE(HasInbound(core, other.hash()));
  EXPECT_EQ(core.model().Ports(holder.hash()),
            std::vector<uint32_t>{static_cast<uint32_t>(port)});
  EXPECT_EQ(node.tarn().Count(warning), 1u);
  EXPECT_EQ(node.tarn().Count({other.password()}), 0u);
  EXPECT_EQ(node.tarn().Count({holder.password()}), 0u);
  EXPECT_EQ(Gauge(node, "tarn_shadowsocks_port_conflicts"), 1);

  // The holder moves: the port is the other's.
  const int moved = FreePort();
  holder.set_port(moved);
  node.cache().PutAccount(holder);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return core.model().Ports(other.hash()) ==
                   std::vector<uint32_t>{static_cast<uint32_t>(port)} &&
               core.model().Ports(holder.hash()) ==
                   std::vector<uint32_t>{static_cast<uint32_t>(moved)};
      },
      5s))
      << node.tarn().Tail();
  EXPECT_EQ(Gauge(node, "tarn_shadowsocks_port_conflicts"), 0);
  EXPECT_EQ(node.tarn().Count(warning), 1u);
}

}  // namespace
}  // namespace e2e
