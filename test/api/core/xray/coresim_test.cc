// The simulator answers as a real core does, and flags what would crash one.
#include "coresim/coresim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "api/core/xray/client.h"
#include "api/core/xray/fixture.h"
#include "api/core/xray/messages.h"
#include "proxy/vmess/account.pb.h"

namespace xray {
namespace {

namespace command = app::proxyman::command;

// One simulator and a bare client on it. Requests go through the gRPC stubs and not through the
// driver, so a test sees the code and text of an answer before anything reads a meaning into them.
class CoresimTest : public ::testing::Test {
 protected:
  // Also called from within tests to get a fresh simulator; it replaces both sim_ and client_,
  // since a new simulator may listen on another port.
  void SetUp() override {
    coresim::Options options = SimOptions();
    // An inbound without users, needed for the answer that a proxy is not a UserManager.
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

  // Declared before client_, so the client is destroyed first, while its server still exists.
  std::unique_ptr<coresim::Server> sim_;
  std::unique_ptr<Client> client_;
};

// The rows share one simulator and depend on their order: the first adds User@x, the second meets
// it again as user@X, and the last can remove it as USER@X. Names are thus compared without regard
// to case, while an error repeats the spelling of the request.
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

// The tag is claimed before the port. Tag a on the free port 4001 fails on its tag; tag b on the
// taken port 4000 fails on the port but stays registered, so b on the free port 4002 then fails on
// its tag. A retry after a failed listen therefore meets its own leftover.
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
  // A Shadowsocks inbound shows a single user, named after the tag.
  EXPECT_EQ(sim_->model().Users("a"), std::vector<std::string>{"a"});
  EXPECT_FALSE(sim_->crashed());
}

// Three requests a core does not survive: a VMess account sent to a VLESS inbound, a request with
// no operation, and a UUID of 28 hexadecimal digits, which is 14 bytes where 16 are needed.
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
    // The old simulator goes before SetUp starts the next, so crashed() can only come from the
    // request at hand.
    sim_ = nullptr;
    SetUp();
    EXPECT_EQ(Alter(request).error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(sim_->crashed());
  }
  // A payload with a field our definitions lack is reported, not a crash.
  command::AlterInboundRequest extra = AddTrojanUser("trojan-in", "u", "p");
  // Protobuf fields may be appended to a serialized message. The key is the field number times
  // eight plus the wire type: 15 * 8 + 0 = 120, or 0x78, a varint, here with the value 1.
  extra.mutable_operation()->mutable_value()->append("\x78\x01");  // field 15
  sim_ = nullptr;
  SetUp();
  // The code is INTERNAL here as for a crash, so only crashed() and faults() tell the two apart.
  EXPECT_EQ(Alter(extra).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(sim_->crashed());
  EXPECT_EQ(sim_->faults().size(), 1u);
}

// Benchmarks add traffic to counters and check afterwards that no read of
// it was refused.
TEST_F(CoresimTest, AddsToCountersAndCountsRefusedAnswers) {
  const std::string name = "user>>>h>>>traffic>>>uplink";
  // Reads and zeroes a counter in one request, and gives -1 for any refusal, so that a refused
  // read differs from a counter at 0.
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
  // The final 1 limits the failure to one request: the next read fails, the one after it is
  // answered.
  sim_->Fail(coresim::Method::kGetStats,
             grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1);
  EXPECT_EQ(read(name), -1);
  EXPECT_EQ(read(name), 0);  // reset by the first reading
  // The four reads gave 12, not found, down and 0. Refusals of both kinds count, the simulator's
  // own and the injected one, hence 2 below.
  EXPECT_EQ(sim_->RequestCount(coresim::Method::kGetStats), 4u);
  EXPECT_EQ(sim_->RefusedCount(coresim::Method::kGetStats), 2u);
  EXPECT_EQ(sim_->RefusedCount(coresim::Method::kQueryStats), 0u);
}

TEST_F(CoresimTest, RestartsOnTheSamePort) {
  // Kept from before Stop, since the client's channel goes on dialling this address; after a
  // restart on another port it would never connect.
  int port = sim_->port();
  sim_->Stop();
  EXPECT_EQ(Alter(AddTrojanUser("trojan-in", "u", "p")).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(sim_->Start().ok());
  EXPECT_EQ(sim_->port(), port);
  // The channel reconnects after its back-off.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  grpc::Status status;
  // Calls fail with UNAVAILABLE while the channel waits between attempts, so the request is
  // repeated. The loop ends on the first success, which matters because a second addition of u
  // would be refused as already present.
  while (!(status = Alter(AddTrojanUser("trojan-in", "u", "p"))).ok() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(sim_->model().Users("trojan-in"), std::vector<std::string>{"u"});
}


// A simulated core of a chosen release: the texts and codes it answers with.
class CoresimReleaseTest : public ::testing::Test {
 protected:
  // Does the work of SetUp, but with a release that is known only inside a test. It may be called
  // again for the next release and then replaces the simulator, the client and both stubs.
  // `release` must be a name that ParseVersion accepts.
  void Start(const std::string& release) {
    coresim::Options options = SimOptions();
    options.loud = false;
    options.version = *coresim::ParseVersion(release);
    sim_ = std::make_unique<coresim::Server>(options);
    ASSERT_TRUE(sim_->Start().ok());
    client_ =
        std::move(*Client::Dial(sim_->target(), grpc::ChannelArguments()));
    handler_ = *client_->Handler();
    stats_ = *client_->Stats();
  }
  grpc::Status Alter(const command::AlterInboundRequest& request) {
    grpc::ClientContext context;
    command::AlterInboundResponse response;
    return handler_->AlterInbound(&context, request, &response);
  }
  grpc::Status RemoveInbound(const std::string& tag) {
    grpc::ClientContext context;
    command::RemoveInboundRequest request;
    request.set_tag(tag);
    command::RemoveInboundResponse response;
    return handler_->RemoveInbound(&context, request, &response);
  }
  grpc::Status GetStats(const std::string& name) {
    grpc::ClientContext context;
    app::stats::command::GetStatsRequest request;
    request.set_name(name);
    app::stats::command::GetStatsResponse response;
    return stats_->GetStats(&context, request, &response);
  }
  // Puts the bytes of `receiver` in unparsed, so a test can send a receiver that is not valid. The
  // proxy settings carry a type name and no value.
  grpc::Status AddInbound(const std::string& receiver) {
    command::AddInboundRequest request;
    core::InboundHandlerConfig* inbound = request.mutable_inbound();
    inbound->set_tag("layout-probe");
    inbound->mutable_receiver_settings()->set_type(
        "xray.app.proxyman.ReceiverConfig");
    inbound->mutable_receiver_settings()->set_value(receiver);
    inbound->mutable_proxy_settings()->set_type(
        "xray.proxy.shadowsocks.ServerConfig");
    grpc::ClientContext context;
    command::AddInboundResponse response;
    return handler_->AddInbound(&context, request, &response);
  }

  std::unique_ptr<coresim::Server> sim_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<HandlerService::Stub> handler_;
  std::shared_ptr<StatsService::Stub> stats_;
};

// Joins code and text so that one comparison covers both: UNKNOWN is 2, so such a refusal starts
// with "2 ", and an OK status gives "0 ".
std::string Describe(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

// The rows show between which releases the answers change: the unknown operation by 1.8.4, the
// "common: " and "common/uuid: " prefixes by 1.8.17, the missing counter to NOT_FOUND by 25.7.23,
// and by 26.1.13 a short UUID is refused where it crashed the core before.
TEST_F(CoresimReleaseTest, AnswersWithTheTextsAndCodesOfTheRelease) {
  const std::string counter = "user>>>0a1b>>>traffic>>>uplink";
  const std::string short_id = "12345678-1234-1234-1234-12345678";
  command::AlterInboundRequest unknown_operation =
      RemoveUserRequest("vless-in", "u");
  unknown_operation.mutable_operation()->set_type("xray.Nope");
  const auto unknown = [](const std::string& text) {
    return Describe(grpc::Status(grpc::StatusCode::UNKNOWN, text));
  };
  const std::string parse_id =
      "app/proxyman/command: failed to parse user > proxy/vless: failed to "
      "parse ID > ";
  static const struct {
    const char* release;
    std::string no_clue, counter, operation, empty_id, short_id;
  } cases[] = {
      {"1.8.1", unknown("not enough information for making a decision"),
       unknown("app/stats/command: " + counter + " not found."),
       unknown("app/proxyman/command: unknown operation > Serial: Unknown "
               "type: xray.Nope"),
       unknown(parse_id + "invalid UUID: "), "crash"},
      {"1.8.4", unknown("not enough information for making a decision"),
       unknown("app/stats/command: " + counter + " not found."),
       unknown("app/proxyman/command: unknown operation > proto: not found"),
       unknown(parse_id + "invalid UUID: "), "crash"},
      {"1.8.17",
       unknown("common: not enough information for making a decision"),
       unknown("app/stats/command: " + counter + " not found."),
       unknown("app/proxyman/command: unknown operation > proto: not found"),
       unknown(parse_id + "common/uuid: invalid UUID: "), "crash"},
      {"25.6.8",
       unknown("common: not enough information for making a decision"),
       unknown("app/stats/command: " + counter + " not found."),
       unknown("app/proxyman/command: unknown operation > proto: not found"),
       unknown(parse_id + "common/uuid: invalid UUID: "), "crash"},
      {"25.7.23",
       unknown("common: not enough information for making a decision"),
       Describe(grpc::Status(grpc::StatusCode::NOT_FOUND,
                             counter + " not found.")),
       unknown("app/proxyman/command: unknown operation > proto: not found"),
       unknown(parse_id + "common/uuid: invalid UUID: "), "crash"},
      {"26.1.13",
       unknown("common: not enough information for making a decision"),
       Describe(grpc::Status(grpc::StatusCode::NOT_FOUND,
                             counter + " not found.")),
       unknown("app/proxyman/command: unknown operation > proto: not found"),
       unknown(parse_id + "common/uuid: invalid UUID: "),
       unknown(parse_id + "common/uuid: invalid UUID: " + short_id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    Start(c.release);
    EXPECT_EQ(Describe(RemoveInbound("nope")), c.no_clue);
    EXPECT_EQ(Describe(GetStats(counter)), c.counter);
    EXPECT_EQ(Describe(Alter(unknown_operation)), c.operation);
    EXPECT_EQ(Describe(Alter(AddVlessUser("vless-in", "u", "", "", ""))),
              c.empty_id);
    EXPECT_FALSE(sim_->crashed());
    // Sent last, because for most releases here it crashes the simulator, and the answers above
    // need a running one.
    grpc::Status status =
        Alter(AddVlessUser("vless-in", "v", short_id, "", ""));
    EXPECT_EQ(sim_->crashed() ? "crash" : Describe(status), c.short_id);
  }
}

// One deliberately invalid AddInbound tells the three layouts apart:
// field 3 = {1: 2, 5: 0xFF}, field 7 = {0}.
TEST_F(CoresimReleaseTest, ReadsTheReceiverByTheLayoutOfTheRelease) {
  // The length is given because the bytes end in a zero, which a C string would lose.
  const std::string probe("\x1a\x05\x08\x02\x2a\x01\xff\x3a\x01\x00", 10);
  static const struct {
    const char* release;
    const char* answer;
  } cases[] = {
      {"1.8.1", "app/proxyman/inbound: unknown allocation strategy: External"},
      {"24.9.7", "app/proxyman/inbound: unknown allocation strategy: External"},
      {"24.9.16", "proto: cannot parse invalid wire-format data"},
      {"25.9.11", "proto: cannot parse invalid wire-format data"},
      {"25.10.15", "string field contains invalid UTF-8"},
      {"26.7.28", "string field contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    Start(c.release);
    grpc::Status status = AddInbound(probe);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), c.answer);
    EXPECT_EQ(sim_->model().Inbounds().size(), 3u);  // nothing added
    // The probe is invalid, yet the answer is one a core gives, so it is not recorded as a fault.
    EXPECT_TRUE(sim_->faults().empty());
  }
}

// A name has two or three numbers, after an optional v. A missing third is 0, so 26.7 equals
// 26.7.0; one or four numbers, an empty part, a letter or a sign are refused.
TEST(CoresimVersionTest, ParsesReleaseNamesAndPlacesThemInALayout) {
  static const struct {
    const char* text;
    std::optional<coresim::Version> version;
  } cases[] = {
      {"1.8.1", coresim::Version{1, 8, 1}},
      {"v25.10.15", coresim::Version{25, 10, 15}},
      {"26.7", coresim::Version{26, 7, 0}},
      {"", std::nullopt},
      {"26", std::nullopt},
      {"1.8.1.2", std::nullopt},
      {"1.x.1", std::nullopt},
      {"1..1", std::nullopt},
      {"-1.8.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(coresim::ParseVersion(c.text), c.version);
  }
  // Both sides of each border: kR1 still holds at 24.9.7 and kR2 by 24.9.16, kR2 still at 25.9.11
  // and kR3 by 25.10.15.
  EXPECT_EQ(coresim::LayoutOf({24, 9, 7}), coresim::Layout::kR1);
  EXPECT_EQ(coresim::LayoutOf({24, 9, 16}), coresim::Layout::kR2);
  EXPECT_EQ(coresim::LayoutOf({25, 9, 11}), coresim::Layout::kR2);
  EXPECT_EQ(coresim::LayoutOf({25, 10, 15}), coresim::Layout::kR3);
  EXPECT_EQ(coresim::VersionText({24, 11, 5}), "24.11.5");
}

}  // namespace
}  // namespace xray
