/*
 * Drives the API through one simulated core at a time and checks the exact gRPC requests that core
 * recorded, their order, and which error the caller gets back. A test starts a core, connects
 * `api_` to it with chosen settings, runs an operation, then reads `sims_[0]->Requests()` and
 * unpacks the nested messages with `Unwrap` and `AddedAccount`. The core keeps both its users and
 * its request log between calls, so tests that look at several operations clear the log, remove
 * the user or start a new core in between. Requests are indexed by position, which makes the
 * sending order part of what is tested.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "api/core/xray/fixture.h"
#include "app/proxyman/config.pb.h"
#include "proxy/shadowsocks/config.pb.h"
#include "proxy/trojan/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vmess/account.pb.h"

namespace xray {
namespace {

namespace command = app::proxyman::command;
using coresim::Method;

const std::string kUuid = "a6a7e9c8-1b2c-4d3e-8f90-123456789abc";

// Compares the type name as well as parsing, because protobuf can often parse the bytes of one
// message as another without an error. The checks are EXPECT and not ASSERT since ASSERT returns
// from the function without a value, which does not compile in a function that returns M.
template <typename M>
M Unwrap(const common::serial::TypedMessage& typed) {
  M message;
  EXPECT_EQ(typed.type(), message.GetTypeName());
  EXPECT_TRUE(message.ParseFromString(typed.value()));
  return message;
}

// The account that an AlterInbound add request carries to `tag`.
template <typename Account>
Account AddedAccount(const coresim::Request& request, const std::string& tag) {
  EXPECT_EQ(request.method, Method::kAlterInbound);
  // The cast itself checks nothing; the method recorded beside the message is what tells its real
  // type.
  const auto& alter =
      static_cast<const command::AlterInboundRequest&>(*request.message);
  EXPECT_EQ(alter.tag(), tag);
  // The account sits three levels deep: the request holds a typed operation, the operation a user,
  // and the user a typed account.
  auto operation = Unwrap<command::AddUserOperation>(alter.operation());
  EXPECT_EQ(operation.user().email(), kHash);
  EXPECT_EQ(operation.user().level(), 0u);
  return Unwrap<Account>(operation.user().account());
}

using ProvisionTest = DriverTest;

// Covers a full account with all four protocols on, field by field, including the fields that must
// stay at their defaults.
TEST_F(ProvisionTest, AddUserSendsTheInboundThenTrojanVmessVless) {
  StartCores(1);
  Settings settings = AllProtocols();
  settings.options.Flow = "xtls-rprx-vision";
  settings.options.Encryption = "none";
  Connect(settings);
  // The port is 70000 - 65536 = 4464, the number expected below in the port range and in the
  // socket settings.
  ASSERT_TRUE(api_->AddUser(MakeAccount(kHash, 70000 - 65536, kUuid)).ok());

  std::vector<coresim::Request> requests = sims_[0]->Requests();
  // One request creates the user's own Shadowsocks inbound and three add the user to the shared
  // Trojan, VMess and VLESS inbounds.
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_EQ(requests[0].method, Method::kAddInbound);
  const auto& inbound =
      static_cast<const command::AddInboundRequest&>(*requests[0].message)
          .inbound();
  EXPECT_EQ(inbound.tag(), kHash);
  auto receiver =
      Unwrap<app::proxyman::ReceiverConfig>(inbound.receiver_settings());
  // Must stop the test on failure, because `range(0)` below needs an element to exist. One range
  // from 4464 to 4464 means a single port.
  ASSERT_EQ(receiver.port_list().range_size(), 1);
  EXPECT_EQ(receiver.port_list().range(0).from(), 4464u);
  EXPECT_EQ(receiver.port_list().range(0).to(), 4464u);
  EXPECT_EQ(receiver.listen().ip(), std::string(4, '\0'));
  // Field 3 carries a second copy of the stream settings for cores from
  // 25.10 on; read as an allocation strategy it is of type Always and
  // sets nothing (layouts_test.cc reads it as every release does).
  EXPECT_EQ(receiver.allocation_strategy().type(),
            app::proxyman::AllocationStrategy::Always);
  EXPECT_FALSE(receiver.allocation_strategy().has_concurrency());
  EXPECT_FALSE(receiver.allocation_strategy().has_refresh());
  // Protobuf keeps fields that AllocationStrategy does not know and writes them out again, so
  // equal bytes show that the entire copy arrived, not just the part readable under this type.
  EXPECT_EQ(receiver.allocation_strategy().SerializeAsString(),
            receiver.stream_settings().SerializeAsString());
  const auto& stream = receiver.stream_settings();
  EXPECT_EQ(stream.protocol_name(), "tcp");
  EXPECT_EQ(stream.transport_settings_size(), 0);
  EXPECT_EQ(stream.security_type(), "");
  EXPECT_EQ(stream.security_settings_size(), 0);
  transport::internet::SocketConfig socket;
  socket.set_bind_address(std::string(4, '\0'));
  socket.set_bind_port(4464);
  // Comparing whole serialized messages also fails if some further socket option is set, which
  // checks on the two fields alone would miss.
  EXPECT_EQ(stream.socket_settings().SerializeAsString(),
            socket.SerializeAsString());
  EXPECT_TRUE(receiver.receive_original_destination());
  EXPECT_EQ(receiver.domain_override_size(), 0);
  EXPECT_FALSE(receiver.has_sniffing_settings());

  auto server =
      Unwrap<proxy::shadowsocks::ServerConfig>(inbound.proxy_settings());
  // The inbound belongs to this one user: its tag and the e-mail of its single user are both the
  // account hash.
  ASSERT_EQ(server.users_size(), 1);
  EXPECT_EQ(server.users(0).email(), kHash);
  EXPECT_EQ(server.users(0).level(), 0u);
  auto ss = Unwrap<proxy::shadowsocks::Account>(server.users(0).account());
  EXPECT_EQ(ss.password(), "secret");
  EXPECT_EQ(ss.cipher_type(), proxy::shadowsocks::CHACHA20_POLY1305);
  EXPECT_FALSE(ss.iv_check());
  ASSERT_EQ(server.network_size(), 2);
  EXPECT_EQ(server.network(0), common::net::TCP);
  EXPECT_EQ(server.network(1), common::net::UDP);

  auto trojan = AddedAccount<proxy::trojan::Account>(requests[1], "trojan-in");
  EXPECT_EQ(trojan.password(), "secret");
  // The configured flow is meant for VLESS alone, so the Trojan account must not pick it up.
  EXPECT_EQ(trojan.flow(), "");
  auto vmess = AddedAccount<proxy::vmess::Account>(requests[2], "vmess-in");
  EXPECT_EQ(vmess.id(), kUuid);
  EXPECT_EQ(vmess.alter_id(), 0u);
  EXPECT_FALSE(vmess.has_security_settings());
  EXPECT_EQ(vmess.tests_enabled(), "");
  auto vless = AddedAccount<proxy::vless::Account>(requests[3], "vless-in");
  EXPECT_EQ(vless.id(), kUuid);
  EXPECT_EQ(vless.flow(), "xtls-rprx-vision");
  EXPECT_EQ(vless.encryption(), "none");
  // Looks at the core's state and not at the request: the new inbound exists under the hash and
  // holds exactly that user.
  EXPECT_EQ(sims_[0]->model().Users(kHash), std::vector<std::string>{kHash});
}

// Encryption is set to "none" here but Flow is left out, so the account must go out with both
// fields empty. The first test has both set and expects both.
TEST_F(ProvisionTest, VlessCarriesEncryptionOnlyWithAFlow) {
  StartCores(1);
  Settings settings;
  settings.inbounds.Vless = "vless-in";
  settings.options.Encryption = "none";
  Connect(settings);
  // Eight characters are outside the 32 to 36 range in which an id must parse as a UUID, so this
  // id is sent unchanged. Port 0 does not matter with Shadowsocks off.
  ASSERT_TRUE(api_->AddUser(MakeAccount(kHash, 0, "short-id")).ok());
  std::vector<coresim::Request> requests = sims_[0]->Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto vless = AddedAccount<proxy::vless::Account>(requests[0], "vless-in");
  EXPECT_EQ(vless.id(), "short-id");
  EXPECT_EQ(vless.flow(), "");
  EXPECT_EQ(vless.encryption(), "");
}

TEST_F(ProvisionTest, RemoveUserSendsVmessVlessTrojanThenTheInbound) {
  StartCores(1);
  Connect(AllProtocols());
  ASSERT_TRUE(api_->AddUser(MakeAccount(kHash, 4464, kUuid)).ok());
  // Drops the four requests of the addition, so that index 0 below is the first request of the
  // removal.
  sims_[0]->ClearRequests();
  ASSERT_TRUE(api_->RemoveUser(kHash).ok());
  std::vector<coresim::Request> requests = sims_[0]->Requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* tags[] = {"vmess-in", "vless-in", "trojan-in"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(requests[i].method, Method::kAlterInbound);
    const auto& alter =
        static_cast<const command::AlterInboundRequest&>(*requests[i].message);
    EXPECT_EQ(alter.tag(), tags[i]);
    // A removal identifies the user by e-mail alone and carries no account data.
    EXPECT_EQ(Unwrap<command::RemoveUserOperation>(alter.operation()).email(),
              kHash);
  }
  ASSERT_EQ(requests[3].method, Method::kRemoveInbound);
  EXPECT_EQ(
      static_cast<const command::RemoveInboundRequest&>(*requests[3].message)
          .tag(),
      kHash);
  // Only the user's own inbound is gone; the three shared inbounds must survive the removal of a
  // user.
  EXPECT_EQ(sims_[0]->model().Inbounds(),
            (std::vector<std::string>{"trojan-in", "vless-in", "vmess-in"}));
}

// Which error an operation returns when some of its requests fail.
TEST_F(ProvisionTest, ReturnsTheErrorOfTheLastStep) {
  // The steps do not stop at a failure, and the last one decides the result. With "vmess-in"
  // missing, VMess fails but VLESS follows and succeeds, so AddUser returns ok; with "vless-in"
  // missing nothing follows the failure, so its error is returned.
  static const struct {
    const char* name;
    bool remove;
    bool shadowsocks;
    std::string missing;  // a configured tag that the core lacks
    std::string error;    // expected in the error; empty: no error
  } cases[] = {
      {"inbound refused, the rest fine", false, true, "", ""},
      {"vless last and missing", false, true, "vless-in",
       "failed to get handler: vless-in"},
      {"vmess missing, vless fine", false, true, "vmess-in", ""},
      {"remove: the inbound's error wins", true, true, "",
       "not enough information for making a decision"},
      {"remove: trojan is the last alter", true, false, "trojan-in",
       "failed to get handler: trojan-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coresim::Options options = SimOptions();
    options.inbounds.erase(c.missing);
    // Dropping the previous case's core leaves `sims_[0]` to the one started next, with no users
    // and an empty request log.
    sims_.clear();
    StartCores(1, options);
    // Matters to the additions only. In the removal cases no user was added beforehand, so
    // RemoveInbound names an inbound the core does not have, and that is where their expected
    // error comes from.
    sims_[0]->Fail(Method::kAddInbound,
                   grpc::Status(grpc::StatusCode::UNKNOWN, "bind failed"));
    Settings settings = AllProtocols();
    settings.inbounds.Shadowsocks = c.shadowsocks;
    Connect(settings);
    absl::Status status = c.remove
                              ? api_->RemoveUser(kHash)
                              : api_->AddUser(MakeAccount(kHash, 4464, kUuid));
    // All steps are sent even after one has failed: three alterations, plus the inbound request
    // when Shadowsocks is on.
    EXPECT_EQ(sims_[0]->Requests().size(), c.shadowsocks ? 4u : 3u);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
      EXPECT_NE(status.message().find(c.error), std::string::npos) << status;
    }
  }
}

TEST_F(ProvisionTest, SendsNothingWhenNothingIsServed) {
  StartCores(1);
  Settings settings;
  settings.inbounds.Shadowsocks = true;
  Connect(settings);
  // Port 0 is not an error, unlike -1 or 65536 in the next test: the account just has no
  // Shadowsocks to serve, and no other protocol is on.
  EXPECT_TRUE(api_->AddUser(MakeAccount(kHash, 0, kUuid)).ok());
  settings.inbounds.Shadowsocks = false;
  sims_.clear();
  StartCores(1);
  Connect(settings);
  EXPECT_TRUE(api_->RemoveUser(kHash).ok());
  EXPECT_TRUE(sims_[0]->Requests().empty());
}

TEST_F(ProvisionTest, PortOutOfRangeFailsOnlyShadowsocks) {
  StartCores(1);
  Settings settings;
  settings.inbounds.Shadowsocks = true;
  settings.inbounds.Trojan = "trojan-in";
  Connect(settings);
  // Cut to 16 bits, -1 would become the valid port 65535, while 65536 and 2^40 would both become
  // 0, which counts as no port at all. The range therefore has to be checked on the 64-bit value.
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    SCOPED_TRACE(port);
    sims_[0]->ClearRequests();
    // Shadowsocks alone: its error is the result.
    Settings alone;
    alone.inbounds.Shadowsocks = true;
    alone.endpoints = {sims_[0]->target()};
    // A second connection to the same core, used for this one call; the temporary API lives until
    // the end of the statement.
    absl::Status status =
        (*API::Dial(alone))->AddUser(MakeAccount(kHash, port, kUuid));
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(status.message().find(std::to_string(port)), std::string::npos);
    // With Trojan after it: the user still gets Trojan.
    EXPECT_TRUE(api_->AddUser(MakeAccount(kHash, port, kUuid)).ok());
    // The log was cleared before both additions, so the single request also shows that the
    // Shadowsocks-only attempt sent nothing.
    ASSERT_EQ(sims_[0]->Requests().size(), 1u);
    EXPECT_EQ(sims_[0]->Requests()[0].method, Method::kAlterInbound);
    // Takes the user out again so the next port starts from the same state. A Trojan-only API is
    // used because `api_` would finish with RemoveInbound for an inbound that was not created, and
    // the error of that last step would be the result.
    Settings trojan;
    trojan.inbounds.Trojan = "trojan-in";
    trojan.endpoints = {sims_[0]->target()};
    ASSERT_TRUE((*API::Dial(trojan))->RemoveUser(kHash).ok());
  }
}

// What the driver refuses before sending, it says ahead: the provisioner
// then asks for none of it. An addition of such a slot ends at once with
// the same error, named by the hash, and sends nothing.
TEST_F(ProvisionTest, RefusalTellsWhatIsNeverSent) {
  StartCores(1);
  Settings settings;
  settings.inbounds.Shadowsocks = true;
  settings.inbounds.Trojan = "trojan-in";
  settings.inbounds.Vmess = "vmess-in";
  settings.inbounds.Vless = "vless-in";
  Connect(settings);
  // 32 characters with four dashes leave only 28 digits: after the groups of 8, 4, 4 and 4, the
  // last group needs 12 and finds 8.
  const std::string bad_id = "12345678-1234-1234-1234-12345678";
  // Each slot is checked only for what it uses: Shadowsocks for the port, VMess and VLESS for the
  // id, Trojan for neither. That is why Trojan goes out with both a bad id and port 70000.
  static const struct {
    ::core::Slot slot;
    std::string uuid;
    int64_t port;
    std::string refusal;  // empty: sent
  } cases[] = {
      {::core::Slot::kShadowsocks, kUuid, 2000, ""},
      {::core::Slot::kShadowsocks, kUuid, 65535, ""},
      {::core::Slot::kShadowsocks, kUuid, 65536,
       "shadowsocks port 65536 is out of range 1-65535"},
      {::core::Slot::kShadowsocks, kUuid, -1,
       "shadowsocks port -1 is out of range 1-65535"},
      {::core::Slot::kShadowsocks, bad_id, 2000, ""},
      {::core::Slot::kTrojan, bad_id, 70000, ""},
      {::core::Slot::kVmess, kUuid, 70000, ""},
      {::core::Slot::kVmess, bad_id, 2000, "uuid is not a well-formed UUID"},
      {::core::Slot::kVless, bad_id, 2000, "uuid is not a well-formed UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(::core::SlotName(c.slot)) + " " + c.uuid + " " +
                 std::to_string(c.port));
    EXPECT_EQ(std::string(api_->Refusal(c.slot, c.uuid, c.port).message()),
              c.refusal);
    sims_[0]->ClearRequests();
    std::promise<absl::Status> ended;
    api_->AddAsync(c.slot, MakeAccount(kHash, c.port, c.uuid),
                   [&ended](absl::Status status) { ended.set_value(status); });
    // The callback refers to `ended`, so this wait has to come before the end of the loop body. It
    // also makes sure the request count below is final.
    const absl::Status status = ended.get_future().get();
    if (c.refusal.empty()) {
      // Only the sending is checked, not the core's answer: several rows add the same hash to the
      // same slot of one core, so a later addition may meet an existing user.
      EXPECT_EQ(sims_[0]->Requests().size(), 1u);
    } else {
      EXPECT_TRUE(sims_[0]->Requests().empty());
      EXPECT_EQ(std::string(status.message()),
                "account " + kHash + ": " + c.refusal);
    }
  }
}

TEST_F(ProvisionTest, NeverSendsAnIdThatCrashesTheCore) {
  StartCores(1);
  Settings settings;
  settings.inbounds.Vmess = "vmess-in";
  settings.inbounds.Vless = "vless-in";
  Connect(settings);
  // Ids of 32 to 36 characters are held back unless they parse as a UUID. Outside that range all
  // are sent and the core decides: it takes "x" and 30 characters but refuses an empty id, 31 and
  // 37. In the row of 34 letters, 32 are read as digits and the last two ignored.
  static const struct {
    std::string uuid;
    bool sent;      // reaches the core
    bool accepted;  // and the core takes it
  } cases[] = {
      {kUuid, true, true},
      {"A6A7E9C8-1B2C-4D3E-8F90-123456789ABC", true, true},
      {"a6a7e9c81b2c4d3e8f90123456789abc", true, true},
      {"x", true, true},
      {std::string(30, 'x'), true, true},
      {"", true, false},  // "invalid UUID"
      {std::string(31, 'x'), true, false},
      {std::string(37, 'x'), true, false},
      // Dashes are optional before each group, and what follows the last
      // group is ignored.
      {"12345678-123412341234-1234567890ab", true, true},
      {"1234567812341234123412345678901234", true, true},
      {"a6a7e9c8-1b2c-4d3e-8f90123456789abcd", true, true},
      {std::string(34, 'a'), true, true},
      // The core's parser runs out of text: it would panic.
      {"12345678-1234-1234-1234-12345678", false, false},
      // The core would refuse a non-hexadecimal group: not sent either.
      {"a6a7e9c8-1b2c-4d3e-8f90-123456789abz", false, false},
      {std::string(36, '-'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    sims_[0]->ClearRequests();
    absl::Status status = api_->AddUser(MakeAccount(kHash, 0, c.uuid));
    // Two requests are one each for VMess and VLESS. A bad id stops both, since they share it.
    EXPECT_EQ(sims_[0]->Requests().size(), c.sent ? 2u : 0u);
    EXPECT_EQ(status.ok(), c.accepted) << status;
    if (!c.sent) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_NE(status.message().find(kHash), std::string::npos);
      // The id is what a VMess or VLESS client authenticates with, so the error names the account
      // by its hash and must not repeat the id.
      EXPECT_EQ(status.message().find(c.uuid), std::string::npos);
    }
    if (c.accepted) {
      // Each row adds the same hash, so an accepted user has to go before the next row, or that
      // row would be a second addition.
      ASSERT_TRUE(api_->RemoveUser(kHash).ok());
    }
  }
}

}  // namespace
}  // namespace xray
