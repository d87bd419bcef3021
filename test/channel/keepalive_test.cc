/*
 * Reads back the gRPC channel arguments that SetKeepalive writes for a ping interval. A positive
 * interval must give exactly four integer arguments, with the interval in whole milliseconds; zero
 * or less must add nothing.
 */
#include "channel/keepalive.h"

#include <grpc/grpc.h>

#include <chrono>
#include <map>
#include <string>

#include "gtest/gtest.h"

namespace channel {
namespace {

using namespace std::chrono_literals;

// The integer arguments that `args` holds, by key.
std::map<std::string, int> Ints(const grpc::ChannelArguments& args) {
  std::map<std::string, int> ints;
  const grpc_channel_args c = args.c_channel_args();
  for (size_t i = 0; i < c.num_args; ++i) {
    // Other types are skipped: a new grpc::ChannelArguments already holds a string, its user
    // agent.
    if (c.args[i].type == GRPC_ARG_INTEGER) {
      ints[c.args[i].key] = c.args[i].value.integer;
    }
  }
  return ints;
}

TEST(KeepaliveTest, SetsPingTimeTimeoutAndPingLimits) {
  static const struct {
    std::chrono::nanoseconds interval;
    int want_time_ms;
  } cases[] = {
      {5min, 300000},
      {3s, 3000},
      {1500us, 2},  // rounded up: never turned into "off" by rounding
      {1ns, 1},
      {std::chrono::hours(24 * 365), 2147483647},  // capped at int
  };
  for (const auto& c : cases) {
    grpc::ChannelArguments args;
    SetKeepalive(c.interval, &args);
    // The whole map is compared, so an extra integer argument fails the case as surely as a
    // missing one.
    const std::map<std::string, int> want = {
        {GRPC_ARG_KEEPALIVE_TIME_MS, c.want_time_ms},
        {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000},
        {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0},
        {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
    };
    EXPECT_EQ(Ints(args), want) << c.interval.count() << "ns";
  }
}

TEST(KeepaliveTest, ZeroOrNegativeLeavesArgumentsAlone) {
  for (std::chrono::nanoseconds interval : {0ns, -1000000000ns}) {
    grpc::ChannelArguments args;
    // An argument set beforehand shows that the call neither adds to the list nor clears it.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
    SetKeepalive(interval, &args);
    const std::map<std::string, int> want = {{GRPC_ARG_ENABLE_RETRIES, 1}};
    EXPECT_EQ(Ints(args), want) << interval.count() << "ns";
  }
}

}  // namespace
}  // namespace channel
