// What the driver learns of a core's users, release by release: nothing
// before 24.11.5, the shared inbounds' users from then, the own inbounds
// too from 25.6.7. Only hash-named users and inbounds are told; an
// operator's own are not.
#include <algorithm>
#include <vector>

#include "app/proxyman/command/command.grpc.pb.h"
#include "fixture.h"
#include "proxy/vless/account.pb.h"

namespace xray {
namespace {

using ::core::Slot;

// Spelled in upper case: the core gives it back in canonical form.
constexpr char kUpperCaseUuid[] = "9F0B3A52-53C3-4B7E-A1F4-2A3C3C1D9E10";

class HeldTest : public DriverTest,
                 public ::testing::WithParamInterface<const char*> {};

// An operator's user with a plain e-mail, in the VLESS inbound.
void AddOperatorUser(coresim::Server& sim) {
  app::proxyman::command::AlterInboundRequest request;
  request.set_tag("vless-in");
  app::proxyman::command::AddUserOperation add;
  add.mutable_user()->set_email("admin@example.org");
  proxy::vless::Account vless;
  vless.set_id("11111111-2222-3333-4444-555555555555");
  add.mutable_user()->mutable_account()->set_type(vless.GetTypeName());
  add.mutable_user()->mutable_account()->set_value(vless.SerializeAsString());
  request.mutable_operation()->set_type(add.GetTypeName());
  request.mutable_operation()->set_value(add.SerializeAsString());
  auto channel =
      grpc::CreateChannel(sim.target(), grpc::InsecureChannelCredentials());
  auto stub = HandlerService::NewStub(channel);
  grpc::ClientContext context;
  app::proxyman::command::AlterInboundResponse response;
  ASSERT_TRUE(stub->AlterInbound(&context, request, &response).ok());
}

TEST_P(HeldTest, EachReleaseTellsWhatItCan) {
  const auto version = coresim::ParseVersion(GetParam());
  ASSERT_TRUE(version);
  coresim::Options options = SimOptions();
  options.version = *version;
  StartCores(1, options);
  Connect(AllProtocols());
  const proto::Account a = MakeAccount(kA, 20001, kUpperCaseUuid);
  ASSERT_TRUE(api_->AddUser(a).ok());
  ASSERT_TRUE(api_->AddUser(MakeAccount(kB, 0, kUpperCaseUuid)).ok());
  AddOperatorUser(*sims_[0]);

  const bool users = *version >= coresim::Version{24, 11, 5};
  const bool inbounds = *version >= coresim::Version{25, 6, 7};
  for (Slot slot : ::core::kAddOrder) {
    SCOPED_TRACE(::core::SlotName(slot));
    absl::StatusOr<std::vector<::core::HeldUser>> held =
        api_->ListSlot(0, slot);
    const bool tells = slot == Slot::kShadowsocks ? inbounds : users;
    if (!tells) {
      EXPECT_TRUE(absl::IsUnimplemented(held.status())) << held.status();
      continue;
    }
    ASSERT_TRUE(held.ok()) << held.status();
    std::vector<::core::Key> keys;
    for (const auto& user : *held) {
      keys.push_back(user.hash);
      // What it was made from, as the agent computes it from the account;
      // unknown for own inbounds (only their tags are asked for).
      const uint64_t data =
          slot == Slot::kShadowsocks ? 0 : ::core::SlotData(slot, a);
      EXPECT_EQ(user.data, data);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<::core::Key> want = {::core::KeyOf(kA)};
    if (slot != Slot::kShadowsocks) want.push_back(::core::KeyOf(kB));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Releases, HeldTest,
                         ::testing::Values("1.8.1", "24.11.5", "25.6.7",
                                           "26.7.28"));

}  // namespace
}  // namespace xray
