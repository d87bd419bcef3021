// The node when a link dies silently: a relay between tarn and the cache
// service, or a core, stops forwarding on its open connections without
// closing them (a NAT or firewall that dropped its state, a hung load
// balancer). Keepalive must find the connection dead and tarn go on over a
// new one. Detection takes the keepalive interval plus the 20 s ping
// time-out, so these tests take about half a minute each.
#include <chrono>
#include <string>

#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

// Keepalive interval plus the ping time-out, and room for a slow machine.
constexpr auto kDetection = 2s + 20s + 10s;
// An HTTP/2 PING frame: a 9-byte header and 8 bytes of payload.
constexpr uint64_t kPingFrameBytes = 17;

TEST(KeepaliveTest, FrozenCacheLinkIsDroppedAndTheEventStreamReopened) {
  devcache::Options permissive;
  permissive.min_ping_interval = 1s;
  Node node(permissive);
  Node::Options options;
  options.relay_cache = true;
  options.cache_keepalive = "2s";
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
  devcache::Server& cache = node.cache();
  ASSERT_TRUE(cache.WaitForReports(cache.ReportCount() + 3, 5s));
  const uint64_t calls = cache.SubscribeCalls();
  const uint64_t connections = node.cache_relay().Accepted();

  node.cache_relay().Freeze();
  const auto frozen = std::chrono::steady_clock::now();
  // The stream is opened again, over a new connection.
  ASSERT_TRUE(cache.WaitForSubscribeCalls(calls + 1, kDetection))
      << node.tarn().Tail();
  const auto detected = std::chrono::steady_clock::now() - frozen;
  ::testing::Test::RecordProperty(
      "detection_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(detected)
              .count()));
  EXPECT_GT(node.cache_relay().Accepted(), connections);
  EXPECT_GE(node.tarn().Count({kMsg + "failed to receive events\"",
                               "\"error\":\"keepalive watchdog timeout"}),
            1u)
      << node.tarn().Tail();

  // Ticks report again, and events sent now arrive.
  ASSERT_TRUE(cache.WaitForReports(cache.ReportCount() + 3, 5s))
      << node.tarn().Tail();
  const proto::Account added = MakeAccount(3);
  cache.PutAccount(added);
  cache.SendEvent("activate", added.hash());
  EXPECT_TRUE(WaitUntil([&] { return node.HasUser(added.hash()); }, 5s));
  EXPECT_TRUE(node.tarn().Running());
}

TEST(KeepaliveTest, FrozenCoreLinkIsDroppedAndItsAccountsReportedAgain) {
  Node node;
  Node::Options options;
  options.accounts = 4;
  options.relay_core = true;
  options.core_keepalive = "2s";
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 4; }, 10s));
  // An account on core 0, the one behind the relay.
  std::string hash;
  for (int i = 0; i < options.accounts && hash.empty(); ++i) {
    const std::string candidate = MakeAccount(i).hash();
    if (&node.CoreOf(candidate) == &node.core(0)) hash = candidate;
  }
  ASSERT_FALSE(hash.empty());

  const uint64_t connections = node.core_relay().Accepted();
  node.core_relay().Freeze();
  ASSERT_TRUE(WaitUntil(
      [&] { return node.core_relay().Accepted() > connections; }, kDetection))
      << node.tarn().Tail();
  // Traffic is added only now: a stats request that the relay passed on just
  // before the freeze may still reset the counters at the core, its answer
  // lost, so traffic added earlier may never be reported.
  ASSERT_TRUE(node.core(0).model().AddTraffic(hash, 1 << 20, 1 << 20));
  EXPECT_TRUE(
      WaitUntil([&] { return node.cache().UsageOfHash(hash) >= 2.0; }, 5s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.tarn().Running());
}

// Starts a node whose cache service enforces `min_ping_interval` and whose
// cache link pings every `keepalive`, with no ticks, so that the event
// stream is the only, and idle, call on the link.
bool StartIdle(Node& node, const std::string& keepalive) {
  Node::Options options;
  options.relay_cache = true;
  options.cache_keepalive = keepalive;
  options.interval = "1h";
  return node.Start(options) &&
         WaitUntil([&] { return node.UserCount() == 3; }, 10s);
}

TEST(KeepaliveTest, PingsAtTheServersMinimumIntervalKeepTheConnection) {
  devcache::Options strict;
  strict.min_ping_interval = 1s;
  Node node(strict);
  ASSERT_TRUE(StartIdle(node, "1s")) << node.tarn().Tail();
  const uint64_t sent = node.cache_relay().UpstreamBytes();

  // Five pings go out on the idle stream (more than gRPC's default limit of
  // two without data)...
  EXPECT_TRUE(WaitUntil(
      [&] {
        return node.cache_relay().UpstreamBytes() >= sent + 5 * kPingFrameBytes;
      },
      15s));
  // ...and the server keeps the connection and the stream.
  EXPECT_EQ(node.cache().SubscribeCalls(), 1u);
  // One connection for the calls and one for the event stream.
  EXPECT_EQ(node.cache_relay().Accepted(), 2u);
  EXPECT_EQ(node.tarn().Count({kMsg + "failed to receive events\""}), 0u)
      << node.tarn().Tail();
  EXPECT_EQ(node.tarn().Tail().find("too_many_pings"), std::string::npos)
      << node.tarn().Tail();
}

// The check above can fail: pinging faster than the server allows gets the
// connection closed, and the operator sees it in the log.
TEST(KeepaliveTest, PingsBelowTheServersMinimumIntervalGetTheLinkClosed) {
  devcache::Options strict;
  strict.min_ping_interval = 10s;
  Node node(strict);
  ASSERT_TRUE(StartIdle(node, "1s")) << node.tarn().Tail();

  EXPECT_TRUE(
      node.tarn().WaitFor({kMsg + "failed to receive events\""}, 1, 15s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.cache().WaitForSubscribeCalls(2, 10s));
  EXPECT_NE(node.tarn().Tail().find("too_many_pings"), std::string::npos)
      << node.tarn().Tail();
}

}  // namespace
}  // namespace e2e
