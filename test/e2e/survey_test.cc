// A restart against warm cores: a core that can tell what it holds gets
// only what it misses, loses the users that no account explains, and keeps
// its operator's own users and inbounds.
#include <string>

#include "api/core/xray/messages.h"
#include "app/proxyman/command/command.grpc.pb.h"
#include "e2e/binary.h"
#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using coresim::Method;
namespace command = xray::app::proxyman::command;

// Sends a request to a core as its operator would.
grpc::Status Alter(coresim::Server& core,
                   const command::AlterInboundRequest& request) {
  auto stub = xray::app::proxyman::command::HandlerService::NewStub(
      grpc::CreateChannel(core.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  command::AlterInboundResponse response;
  return stub->AlterInbound(&context, request, &response);
}
grpc::Status AddInbound(coresim::Server& core,
                        const command::AddInboundRequest& request) {
  auto stub = xray::app::proxyman::command::HandlerService::NewStub(
      grpc::CreateChannel(core.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  command::AddInboundResponse response;
  return stub->AddInbound(&context, request, &response);
}

// The AlterInbound requests the cores received, for failure messages.
std::string Alters(Node& node) {
  std::string out;
  for (size_t c = 0; c < 2; ++c) {
    for (const coresim::Request& request : node.core(c).Requests()) {
      if (request.method != Method::kAlterInbound) continue;
      out += request.message->ShortDebugString() + "\n";
    }
  }
  return out;
}

uint64_t Sent(Node& node, Method method) {
  return node.core(0).RequestCount(method) + node.core(1).RequestCount(method);
}

bool Holds(coresim::Server& core, const std::string& tag,
           const std::string& email) {
  for (const std::string& user : core.model().Users(tag)) {
    if (user == email) return true;
  }
  return false;
}

TEST(SurveyTest, ARestartAgainstWarmCoresSendsOnlyWhatIsMissing) {
  for (coresim::Version version :
       {coresim::Version{24, 11, 5}, coresim::Version{26, 7, 28}}) {
    SCOPED_TRACE(coresim::VersionText(version));
    const bool lists_inbounds = version >= coresim::Version{25, 6, 7};
    Node node({}, version);
    ASSERT_TRUE(node.Start({.shadowsocks = true, .resync = "1h"}))
        << node.tarn().Tail();
    proto::Account own = MakeAccount(3);
    own.set_port(FreePort());
    node.cache().PutAccount(own);
    coresim::Server& own_core = node.CoreOf(own.hash());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return node.UserCount() == 4 &&
                 !own_core.model().Ports(own.hash()).empty();
        },
        10s))
        << node.tarn().Tail();
    ASSERT_TRUE(node.StopTarn());

    // While tarn is stopped: one user is lost, a user of an account the
    // service does not know appears, and the operator adds their own.
    const proto::Account lost = MakeAccount(1);
    ASSERT_TRUE(Alter(node.CoreOf(lost.hash()),
                      xray::RemoveUserRequest(kVlessTag, lost.hash()))
                    .ok());
    const proto::Account stranger = MakeAccount(50);
    coresim::Server& stranger_core = node.CoreOf(stranger.hash());
    ASSERT_TRUE(Alter(stranger_core,
                      xray::AddTrojanUser(kTrojanTag, stranger.hash(), "x"))
                    .ok());
    const std::string admin = "admin@example.org";
    ASSERT_TRUE(Alter(node.core(0),
                      xray::AddVlessUser(kVlessTag, admin,
                                         "11111111-2222-4333-8444-555555555555",
                                         "", "none"))
                    .ok());
    command::AddInboundRequest operators_inbound =
        xray::AddShadowsocksInbound("unused", "operator", FreePort());
    operators_inbound.mutable_inbound()->set_tag("operator-in");
    ASSERT_TRUE(AddInbound(node.core(0), operators_inbound).ok());

    const uint64_t alters = Sent(node, Method::kAlterInbound);
    const uint64_t adds = Sent(node, Method::kAddInbound);
    const uint64_t removes = Sent(node, Method::kRemoveInbound);
    ASSERT_TRUE(node.StartTarn()) << node.tarn().Tail();
    EXPECT_TRUE(WaitUntil(
        [&] {
          return node.HasUser(lost.hash()) &&
                 !Holds(stranger_core, kTrojanTag, stranger.hash());
        },
        10s))
        << node.tarn().Tail();
    // Two ticks more: ticks send nothing for users known to be there.
    devcache::Server& cache = node.cache();
    ASSERT_TRUE(cache.WaitForReports(cache.ReportCount() + 8, 10s));

    EXPECT_TRUE(Holds(node.core(0), kVlessTag, admin));
    EXPECT_EQ(node.core(0).model().InboundProtocol("operator-in"),
              coresim::Protocol::kShadowsocks);
    EXPECT_FALSE(own_core.model().Ports(own.hash()).empty());
    // The exact requests only where the ticks keep their pace: a sanitizer
    // build's ticks can overtake the load's answers.
    if (kSanitized) continue;
    // One addition (the lost user) and one removal (the stranger's).
    EXPECT_EQ(Sent(node, Method::kAlterInbound) - alters, 2u)
        << node.tarn().Tail() << Alters(node);
    // Own inbounds can be listed from 25.6.7; before, the one there is
    // added again (and answered "already exists"), and the stranger's,
    // which cannot be seen, is removed in case.
    EXPECT_EQ(Sent(node, Method::kAddInbound) - adds, lists_inbounds ? 0u : 1u);
    EXPECT_EQ(Sent(node, Method::kRemoveInbound) - removes,
              lists_inbounds ? 0u : 1u);
  }
}

}  // namespace
}  // namespace e2e
