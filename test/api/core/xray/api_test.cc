/*
 * Tests the driver from its settings to its requests: how a hash picks an endpoint, which targets
 * Dial refuses, how a keepalive text becomes a duration, and where users land. The tests on
 * DriverTest start simulated cores first and connect second, because Connect takes the endpoints
 * from the running cores. What the driver did is then read from the simulators.
 */
#include "api/core/xray/api.h"

#include <gtest/gtest.h>

#include <string>

#include "api/core/xray/fixture.h"

namespace xray {
namespace {

// The expected position is the number modulo n. Digits are read in pairs: "0b" is 11 and 11 % 3 =
// 2, while a lone last "b" adds nothing and leaves 0. For 32 f digits, 2^128 leaves 1 when divided
// by 3, so 2^128 - 1 leaves 0.
TEST(PositionTest, ReadsTheHashAsOneBigEndianNumber) {
  const std::string zeros30(30, '0');
  static const struct {
    std::string hash;
    size_t n;
    size_t position;
  } cases[] = {
      {zeros30 + "0b", 3, 2},                // 11
      {zeros30 + "0B", 3, 2},                // upper case reads the same
      {std::string(30, '0') + "b", 3, 0},    // odd length: last digit ignored
      {std::string(29, '0') + "b0z", 3, 2},  // stops at the pair "0z"
      {std::string(32, 'f'), 3, 0},          // 2^128 - 1
      {std::string(32, 'f'), 4, 3},
      {std::string(32, 'f'), 2, 1},
      {std::string(32, 'F'), 4, 3},
      {"", 3, 0},
      {"zz0b", 3, 0},  // the first pair is not hexadecimal
      {"0b", 1, 0},    // one endpoint takes everything
      {"", 1, 0},
      {"0100", 7, 256 % 7},
      {"ffff", 1000, 65535 % 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Position(c.hash, c.n), c.position) << c.hash << " n=" << c.n;
  }
}

TEST(DialTest, RefusesTargetsGrpcCannotUse) {
  // The first endpoint is usable, so a bad second one must be enough to refuse the whole list.
  for (const char* target : {"", "ipv4:bad", "dns:"}) {
    Settings settings;
    settings.endpoints = {"127.0.0.1:1", target};
    EXPECT_FALSE(API::Dial(settings).ok()) << target;
  }
  EXPECT_EQ(API::Dial(Settings{}).status().code(),
            absl::StatusCode::kInvalidArgument);
  Settings down;  // a core that is down is only noticed when used
  down.endpoints = {"127.0.0.1:1", "localhost:2", "unix:/nonexistent"};
  EXPECT_TRUE(API::Dial(down).ok());
}

TEST(SettingsTest, KeepaliveComesFromEndpointsKeepalive) {
  using namespace std::chrono_literals;
  // An empty text takes the default of five minutes, whereas "0" is kept as zero.
  static const struct {
    std::string text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", 5min},
      {"0", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.Endpoints.Keepalive = c.text;
    EXPECT_EQ(SettingsOf(config).keepalive, c.want) << c.text;
  }
}

using KeepaliveTest = DriverTest;

// Each round dials anew and takes its user away again, so the second one starts on an empty core.
TEST_F(KeepaliveTest, CoresAnswerOnChannelsWithAndWithoutKeepalive) {
  StartCores(1);
  for (std::chrono::nanoseconds keepalive :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1000000000)}) {
    Settings settings;
    settings.inbounds.Trojan = "trojan-in";
    settings.keepalive = keepalive;
    Connect(settings);
    EXPECT_TRUE(api_->AddUser(MakeAccount("00", 0, "")).ok())
        << keepalive.count();
    EXPECT_TRUE(api_->RemoveUser("00").ok()) << keepalive.count();
  }
}

TEST(DialDeathTest, NewEndsTheProcessOnABadTarget) {
  config::Config config;
  config.Endpoints.Core = {"ipv4:bad"};
  EXPECT_EXIT(New(config), testing::ExitedWithCode(2),
              "failed to dial core api");
  config.Endpoints.Core.clear();
  EXPECT_EXIT(New(config), testing::ExitedWithCode(2), "endpoints.core");
}

using ShardingTest = DriverTest;

// The last digit decides: 1 % 2 = 1 sends odd to sims_[1], and 2 % 2 = 0 sends even to sims_[0].
TEST_F(ShardingTest, SwappingEndpointsSwapsUsers) {
  StartCores(2);
  Settings settings;
  settings.inbounds.Trojan = "trojan-in";
  const std::string odd = std::string(31, '0') + "1";
  const std::string even = std::string(31, '0') + "2";
  Connect(settings);
  ASSERT_TRUE(api_->AddUser(MakeAccount(odd, 0, "")).ok());
  ASSERT_TRUE(api_->AddUser(MakeAccount(even, 0, "")).ok());
  EXPECT_EQ(sims_[0]->model().Users("trojan-in"),
            std::vector<std::string>{even});
  EXPECT_EQ(sims_[1]->model().Users("trojan-in"),
            std::vector<std::string>{odd});

  // With the endpoints swapped, the same users go to the other core.
  settings.endpoints = {sims_[1]->target(), sims_[0]->target()};
  // Swapping moves nothing: the second driver adds to the other core and the first additions stay,
  // so both cores end with both users. even reached sims_[0] first, yet odd is listed first, so
  // Users does not follow the order of adding.
  std::unique_ptr<API> swapped = *API::Dial(settings);
  ASSERT_TRUE(swapped->AddUser(MakeAccount(odd, 0, "")).ok());
  ASSERT_TRUE(swapped->AddUser(MakeAccount(even, 0, "")).ok());
  EXPECT_EQ(sims_[0]->model().Users("trojan-in"),
            (std::vector<std::string>{odd, even}));
  EXPECT_EQ(sims_[1]->model().Users("trojan-in"),
            (std::vector<std::string>{odd, even}));
}

TEST_F(ShardingTest, CloseReturnsTheLastResultAndLaterRequestsFail) {
  StartCores(2);
  Connect(AllProtocols());
  EXPECT_TRUE(api_->Close().ok());
  absl::Status added = api_->AddUser(MakeAccount("00", 1000, "id"));
  EXPECT_EQ(added.code(), absl::StatusCode::kCancelled) << added;
  EXPECT_EQ(api_->GetStats("00"), 0);
  // The hash "00" is zero and 0 % 2 = 0, so sims_[0] is the core these requests would have
  // reached.
  EXPECT_TRUE(sims_[0]->Requests().empty());
  EXPECT_EQ(api_->Close().code(), absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace xray
