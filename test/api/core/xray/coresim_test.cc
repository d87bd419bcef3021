// The simulator answers as a real core does, and flags what would crash one.
#include "coresim/coresim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/core/xray/client.h"
#include "api/core/xray/fixture.h"
#include "api/core/xray/messages.h"
#include "proxy/vmess/account.pb.h"

namespace xray {
namespace {

namespace command = app::proxyman::command;

class CoresimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coresim::Options options = SimOptions();
    options.inbounds["api"] = coresim::Protocol::kNoUsers;
    options.loud = false;
    sim_ = std::make_unique<coresim::Server>(options);
    ASSERT_TRUE(sim_->Start().ok());
    client_ =
        std::move(*Client::Dial(sim_->target(), grpc::ChannelArguments()));
  }
  grpc::Status Alter(const command::AlterInboundRequest& request) {
    grpc::ClientContext context;
    command::AlterInboundResponse response;
    return (*client_->Handler())->AlterInbound(&context, request, &response);
  }

  std::unique_ptr<coresim::Server> sim_;
  std::unique_ptr<Client> client_;
};

TEST_F(CoresimTest, AnswersWithTheCoresErrorTexts) {
  const std::string uuid = "a6a7e9c8-1b2c-4d3e-8f90-123456789abc";
  command::AlterInboundRequest unknown_type =
      RemoveUserRequest("vless-in", "u");
  unknown_type.mutable_operation()->set_type("xray.Nope");
  static const struct {
    command::AlterInboundRequest request;
    std::string error;  // empty: accepted
  } cases[] = {
      {AddVlessUser("vless-in", "User@x", uuid, "", ""), ""},
      {AddVlessUser("vless-in", "user@X", uuid, "", ""),
       "proxy/vless: User user@X already exists."},
      {AddVmessUser("vmess-in", "u", ""),
       "app/proxyman/command: failed to parse user > proxy/vmess: failed to "
       "parse ID > invalid UUID: "},
      {AddTrojanUser("nope", "u", "p"),
       "app/proxyman/command: failed to get handler: nope > "
       "app/proxyman/inbound: handler not found: nope"},
      {AddTrojanUser("api", "u", "p"),
       "app/proxyman/command: proxy is not a UserManager"},
      {unknown_type,
       "app/proxyman/command: unknown operation > Serial: Unknown type: "
       "xray.Nope"},
      {RemoveUserRequest("trojan-in", "Who"),
       "proxy/trojan: User Who not found."},
      {RemoveUserRequest("vmess-in", ""),
       "proxy/vmess/inbound: Email must not be empty."},
      {RemoveUserRequest("vless-in", "USER@X"), ""},
  };
  for (const auto& c : cases) {
    grpc::Status status = Alter(c.request);
    EXPECT_EQ(status.error_message(), c.error);
    EXPECT_EQ(status.error_code(), c.error.empty() ? grpc::StatusCode::OK
                                                   : grpc::StatusCode::UNKNOWN);
  }
  EXPECT_FALSE(sim_->crashed());
}

TEST_F(CoresimTest, InboundsByTagAndPort) {
  auto add = [&](const std::string& tag, int64_t port) {
    grpc::ClientContext context;
    command::AddInboundResponse response;
    return (*client_->Handler())
        ->AddInbound(&context, AddShadowsocksInbound(tag, "p", port), &response)
        .error_message();
  };
  EXPECT_EQ(add("a", 4000), "");
  EXPECT_EQ(add("a", 4001), "app/proxyman/inbound: existing tag found: a");
  EXPECT_EQ(add("b", 4000),
            "app/proxyman/inbound: failed to listen TCP on 4000 > listen tcp "
            "0.0.0.0:4000: bind: address already in use");
  EXPECT_EQ(add("b", 4002), "app/proxyman/inbound: existing tag found: b");
  EXPECT_EQ(sim_->model().Users("a"), std::vector<std::string>{"a"});
  EXPECT_FALSE(sim_->crashed());
}

TEST_F(CoresimTest, FlagsRequestsThatCrashARealCore) {
  proxy::vmess::Account vmess;
  vmess.set_id("a6a7e9c8-1b2c-4d3e-8f90-123456789abc");
  command::AlterInboundRequest wrong_protocol =
      AddVmessUser("vless-in", "u", vmess.id());
  command::AlterInboundRequest no_operation;
  no_operation.set_tag("vless-in");
  for (const command::AlterInboundRequest& request :
       {wrong_protocol, no_operation,
        AddVlessUser("vless-in", "u", "12345678-1234-1234-1234-12345678", "",
                     "")}) {
    sim_ = nullptr;
    SetUp();
    EXPECT_EQ(Alter(request).error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(sim_->crashed());
  }
  // A payload with a field our definitions lack is reported, not a crash.
  command::AlterInboundRequest extra = AddTrojanUser("trojan-in", "u", "p");
  extra.mutable_operation()->mutable_value()->append("\x78\x01");  // field 15
  sim_ = nullptr;
  SetUp();
  EXPECT_EQ(Alter(extra).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(sim_->crashed());
  EXPECT_EQ(sim_->faults().size(), 1u);
}

// Benchmarks add traffic to counters and check afterwards that no read of
// it was refused.
TEST_F(CoresimTest, AddsToCountersAndCountsRefusedAnswers) {
  const std::string name = "user>>>h>>>traffic>>>uplink";
  auto read = [&](const std::string& counter) {
    grpc::ClientContext context;
    app::stats::command::GetStatsRequest request;
    request.set_name(counter);
    request.set_reset(true);
    app::stats::command::GetStatsResponse response;
    grpc::Status status =
        (*client_->Stats())->GetStats(&context, request, &response);
    return status.ok() ? response.stat().value() : -1;
  };
  sim_->model().AddToCounter(name, 5);
  sim_->model().AddToCounter(name, 7);
  EXPECT_EQ(read(name), 12);
  EXPECT_EQ(sim_->RefusedCount(coresim::Method::kGetStats), 0u);
  EXPECT_EQ(read("user>>>nobody>>>traffic>>>uplink"), -1);  // not found
  sim_->Fail(coresim::Method::kGetStats,
             grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1);
  EXPECT_EQ(read(name), -1);
  EXPECT_EQ(read(name), 0);  // reset by the first reading
  EXPECT_EQ(sim_->RequestCount(coresim::Method::kGetStats), 4u);
  EXPECT_EQ(sim_->RefusedCount(coresim::Method::kGetStats), 2u);
  EXPECT_EQ(sim_->RefusedCount(coresim::Method::kQueryStats), 0u);
}

TEST_F(CoresimTest, RestartsOnTheSamePort) {
  int port = sim_->port();
  sim_->Stop();
  EXPECT_EQ(Alter(AddTrojanUser("trojan-in", "u", "p")).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(sim_->Start().ok());
  EXPECT_EQ(sim_->port(), port);
  // The channel reconnects after its back-off.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  grpc::Status status;
  while (!(status = Alter(AddTrojanUser("trojan-in", "u", "p"))).ok() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(sim_->model().Users("trojan-in"), std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace xray
