// What a core tells of the users it holds (Xray 24.11.5 and later).
#include <utility>
#include <vector>

#include "api/core/xray/api.h"
#include "proxy/trojan/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vmess/account.pb.h"

namespace xray {
namespace {

namespace command = app::proxyman::command;

// SlotData of a user as the core gives it back; 0 when its account cannot
// be read. Ids come back in canonical UUID form, which SlotData reads as the
// same 16 bytes as any other spelling.
uint64_t DataOf(::core::Slot slot,
                const common::serial::TypedMessage& account) {
  switch (slot) {
    case ::core::Slot::kTrojan: {
      proxy::trojan::Account trojan;
      if (!trojan.ParseFromString(account.value())) return 0;
      return ::core::SlotData(slot, "", trojan.password(), 0);
    }
    case ::core::Slot::kVmess: {
      proxy::vmess::Account vmess;
      if (!vmess.ParseFromString(account.value())) return 0;
      return ::core::SlotData(slot, vmess.id(), "", 0);
    }
    case ::core::Slot::kVless: {
      proxy::vless::Account vless;
      if (!vless.ParseFromString(account.value())) return 0;
      return ::core::SlotData(slot, vless.id(), "", 0);
    }
    case ::core::Slot::kShadowsocks:
      break;
  }
  return 0;
}

// The users of a shared inbound whose e-mail is an account hash: an
// operator's own users are not ours to know.
std::vector<::core::HeldUser> HashUsers(
    ::core::Slot slot, const command::GetInboundUserResponse& response) {
  std::vector<::core::HeldUser> held;
  held.reserve(response.users_size());
  for (const auto& user : response.users()) {
    if (!::core::IsHashText(user.email())) continue;
    held.push_back({::core::KeyOf(user.email()), DataOf(slot, user.account())});
  }
  return held;
}

// The own inbounds among a core's inbounds: those whose tag is an account
// hash. Their password and port are not asked for (tags only), so their
// data is unknown.
std::vector<::core::HeldUser> HashInbounds(
    const command::ListInboundsResponse& response) {
  std::vector<::core::HeldUser> held;
  for (const auto& inbound : response.inbounds()) {
    if (!::core::IsHashText(inbound.tag())) continue;
    held.push_back({::core::KeyOf(inbound.tag()), 0});
  }
  return held;
}

}  // namespace

void API::ListSlotAsync(size_t shard, ::core::Slot slot,
                        ::core::HeldFunc done) {
  Client& client = *clients_.at(shard);
  if (slot == ::core::Slot::kShadowsocks) {
    return client.ListInbounds(
        [done = std::move(done)](
            absl::StatusOr<command::ListInboundsResponse> answer) {
          if (!answer.ok()) return done(answer.status());
          done(HashInbounds(*answer));
        });
  }
  client.GetInboundUsers(
      TagOf(slot), [slot, done = std::move(done)](
                       absl::StatusOr<command::GetInboundUserResponse> answer) {
        if (!answer.ok()) return done(answer.status());
        done(HashUsers(slot, *answer));
      });
}

}  // namespace xray
