// The Shadowsocks inbound the driver sends, read with the ReceiverConfig of
// each generation of cores, and run by a simulated core of each release.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>

#include "api/core/xray/fixture.h"
#include "api/core/xray/messages.h"
#include "proxy/shadowsocks/config.pb.h"
#include "xray_layouts/r1.pb.h"
#include "xray_layouts/r2.pb.h"
#include "xray_layouts/r3.pb.h"

namespace xray {
namespace {

constexpr int64_t kPort = 4464;

std::string ExpectedSocket() {
  transport::internet::SocketConfig socket;
  socket.set_bind_address(std::string(4, '\0'));
  socket.set_bind_port(kPort);
  return socket.SerializeAsString();
}

// What every layout must read alike: where it listens and the stream.
template <typename Receiver>
void ExpectListenAndStream(const Receiver& receiver) {
  ASSERT_EQ(receiver.port_list().range_size(), 1);
  EXPECT_EQ(receiver.port_list().range(0).from(), 4464u);
  EXPECT_EQ(receiver.port_list().range(0).to(), 4464u);
  EXPECT_EQ(receiver.listen().ip(), std::string(4, '\0'));
  ASSERT_TRUE(receiver.has_stream_settings());
  const auto& stream = receiver.stream_settings();
  EXPECT_EQ(stream.protocol_name(), "tcp");
  EXPECT_EQ(stream.transport_settings_size(), 0);
  EXPECT_EQ(stream.security_type(), "");
  EXPECT_EQ(stream.security_settings_size(), 0);
  EXPECT_EQ(stream.socket_settings().SerializeAsString(), ExpectedSocket());
  EXPECT_FALSE(receiver.has_sniffing_settings());
}

// Before 25.10 field 3 is an allocation strategy: it must come out as
// Always with nothing else set.
template <typename Receiver>
void ExpectAlwaysOn(const Receiver& receiver) {
  EXPECT_EQ(receiver.allocation_strategy().type(),
            xray_layouts::r1::AllocationStrategy::Always);
  EXPECT_FALSE(receiver.allocation_strategy().has_concurrency());
  EXPECT_FALSE(receiver.allocation_strategy().has_refresh());
  EXPECT_TRUE(receiver.receive_original_destination());
}

class LayoutsTest : public ::testing::Test {
 protected:
  app::proxyman::command::AddInboundRequest request_ =
      AddShadowsocksInbound(kHash, "secret", kPort);
  const std::string& receiver_ =
      request_.inbound().receiver_settings().value();
};

TEST_F(LayoutsTest, Release1_8To24_9_7ReadsStreamAt4AndAnAlwaysOnHandler) {
  xray_layouts::r1::ReceiverConfig receiver;
  ASSERT_TRUE(receiver.ParseFromString(receiver_));
  ExpectListenAndStream(receiver);
  ExpectAlwaysOn(receiver);
  EXPECT_EQ(receiver.domain_override_size(), 0);
}

TEST_F(LayoutsTest, Release24_9_16To25_9ReadsStreamAt4AndAnAlwaysOnHandler) {
  xray_layouts::r2::ReceiverConfig receiver;
  ASSERT_TRUE(receiver.ParseFromString(receiver_));
  ExpectListenAndStream(receiver);
  ExpectAlwaysOn(receiver);
}

TEST_F(LayoutsTest, Release25_10OnReadsStreamAt3) {
  xray_layouts::r3::ReceiverConfig receiver;
  ASSERT_TRUE(receiver.ParseFromString(receiver_));
  ExpectListenAndStream(receiver);
  // Field 4 is a bool there: the stream copy, of another wire type, is
  // kept aside as unknown.
  EXPECT_FALSE(receiver.receive_original_destination());
}

TEST_F(LayoutsTest, TheTwoStreamCopiesAreTheSameBytes) {
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(receiver_));
  std::string at3, at4;
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    if (field.number() == 3) at3 = field.length_delimited();
    if (field.number() == 4) at4 = field.length_delimited();
  }
  EXPECT_FALSE(at3.empty());
  EXPECT_EQ(at3, at4);
}

TEST_F(LayoutsTest, TheShadowsocksUserIsTheSameForEveryRelease) {
  proxy::shadowsocks::ServerConfig server;
  ASSERT_TRUE(server.ParseFromString(request_.inbound().proxy_settings().value()));
  ASSERT_EQ(server.users_size(), 1);
  EXPECT_EQ(server.users(0).email(), kHash);
  proxy::shadowsocks::Account account;
  ASSERT_EQ(server.users(0).account().type(), account.GetTypeName());
  ASSERT_TRUE(account.ParseFromString(server.users(0).account().value()));
  EXPECT_EQ(account.password(), "secret");
  EXPECT_EQ(account.cipher_type(), proxy::shadowsocks::CHACHA20_POLY1305);
}

using ReleasesTest = DriverTest;

// A simulated core of each release, at the edges of the layouts, runs the
// inbound on its port with the socket settings it was sent.
TEST_F(ReleasesTest, EveryReleaseRunsTheInboundWithItsSocketSettings) {
  for (const char* release :
       {"1.8.1", "24.9.7", "24.9.16", "25.9.11", "25.10.15", "26.7.28"}) {
    SCOPED_TRACE(release);
    sims_.clear();
    coresim::Options options = SimOptions();
    options.version = *coresim::ParseVersion(release);
    StartCores(1, options);
    Connect(AllProtocols());
    ASSERT_TRUE(api_->AddUser(MakeAccount(kHash, kPort, "short-id")).ok());
    const coresim::Model& model = sims_[0]->model();
    EXPECT_EQ(model.Ports(kHash), std::vector<uint32_t>{kPort});
    EXPECT_EQ(model.Users(kHash), std::vector<std::string>{kHash});
    auto stream = model.Stream(kHash);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->socket_settings().SerializeAsString(), ExpectedSocket());
    EXPECT_TRUE(sims_[0]->faults().empty())
        << testing::PrintToString(sims_[0]->faults());
  }
}

}  // namespace
}  // namespace xray
