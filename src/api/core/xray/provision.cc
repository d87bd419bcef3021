#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"
#include "api/core/xray/messages.h"

namespace xray {
namespace {

// A step that ends at once with `status`, sending nothing.
std::function<void(::core::StatusFunc)> Immediate(absl::Status status) {
  // The callback runs on the caller's thread, before the step returns.
  return [status](::core::StatusFunc done) { done(status); };
}

// The refusal named by the account it is for.
absl::Status ForAccount(const std::string& hash, const absl::Status& status) {
  return absl::InvalidArgumentError(
      absl::StrCat("account ", hash, ": ", status.message()));
}

}  // namespace

absl::Status API::Refusal(::core::Slot slot, std::string_view uuid,
                          int64_t port) const {
  switch (slot) {
    case ::core::Slot::kShadowsocks:
      // Cut to 16 bits, a port out of range would open another account's
      // port. Port 0 asks for no inbound at all.
      if (port < 0 || port > 65535) {
        return absl::InvalidArgumentError(absl::StrCat(
            "shadowsocks port ", port, " is out of range 1-65535"));
      }
      break;
    case ::core::Slot::kVmess:
    case ::core::Slot::kVless:
      // A core crashes on an id that looks like a UUID but is not one, so
      // such an id is never sent. It is not named in the error: it is the
      // user's secret.
      if (!SafeUserId(uuid)) {
        return absl::InvalidArgumentError("uuid is not a well-formed UUID");
      }
      break;
    case ::core::Slot::kTrojan:
      break;
  }
  return absl::OkStatus();
}

API::Step API::addVless(const std::string& hash, const std::string& uuid) {
  if (absl::Status status = Refusal(::core::Slot::kVless, uuid, 0);
      !status.ok()) {
    return Immediate(ForAccount(hash, status));
  }
  const config::Options& options = config_.options;
  auto request = AddVlessUser(config_.inbounds.Vless, hash, uuid, options.Flow,
                              options.Encryption);
  return [client = &next(hash), request](::core::StatusFunc done) {
    client->AlterInbound(request, std::move(done));
  };
}

API::Step API::addVmess(const std::string& hash, const std::string& uuid) {
  if (absl::Status status = Refusal(::core::Slot::kVmess, uuid, 0);
      !status.ok()) {
    return Immediate(ForAccount(hash, status));
  }
  auto request = AddVmessUser(config_.inbounds.Vmess, hash, uuid);
  return [client = &next(hash), request](::core::StatusFunc done) {
    client->AlterInbound(request, std::move(done));
  };
}

API::Step API::addTrojan(const std::string& hash, const std::string& password) {
  auto request = AddTrojanUser(config_.inbounds.Trojan, hash, password);
  return [client = &next(hash), request](::core::StatusFunc done) {
    client->AlterInbound(request, std::move(done));
  };
}

API::Step API::addShadowsocks(const std::string& hash,
                              const std::string& password, int64_t port) {
  if (port == 0) return Immediate(absl::OkStatus());
  if (absl::Status status = Refusal(::core::Slot::kShadowsocks, {}, port);
      !status.ok()) {
    return Immediate(ForAccount(hash, status));
  }
  auto request = AddShadowsocksInbound(hash, password, port);
  return [client = &next(hash), request](::core::StatusFunc done) {
    client->AddInbound(request, std::move(done));
  };
}

std::vector<::core::Slot> API::Slots() const {
  const config::Inbounds& inbounds = config_.inbounds;
  std::vector<::core::Slot> slots;
  // Shadowsocks is a plain switch because each account gets its own inbound; the others are on
  // when their shared inbound has a tag.
  if (inbounds.Shadowsocks) slots.push_back(::core::Slot::kShadowsocks);
  if (!inbounds.Trojan.empty()) slots.push_back(::core::Slot::kTrojan);
  if (!inbounds.Vmess.empty()) slots.push_back(::core::Slot::kVmess);
  if (!inbounds.Vless.empty()) slots.push_back(::core::Slot::kVless);
  return slots;
}

const std::string& API::TagOf(::core::Slot slot) const {
  const config::Inbounds& inbounds = config_.inbounds;
  switch (slot) {
    case ::core::Slot::kTrojan:
      return inbounds.Trojan;
    case ::core::Slot::kVmess:
      return inbounds.Vmess;
    case ::core::Slot::kVless:
      return inbounds.Vless;
    case ::core::Slot::kShadowsocks:
      break;
  }
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::string kNone;
  return kNone;
}

void API::AddAsync(::core::Slot slot, const proto::Account& account,
                   ::core::StatusFunc done) {
  // Each slot must assign a step below: calling an empty std::function throws.
  Step step;
  switch (slot) {
    case ::core::Slot::kShadowsocks:
      step = addShadowsocks(account.hash(), account.password(), account.port());
      break;
    case ::core::Slot::kTrojan:
      step = addTrojan(account.hash(), account.password());
      break;
    case ::core::Slot::kVmess:
      step = addVmess(account.hash(), account.uuid());
      break;
    case ::core::Slot::kVless:
      step = addVless(account.hash(), account.uuid());
      break;
  }
  step(std::move(done));
}

void API::RemoveAsync(::core::Slot slot, const std::string& hash,
                      ::core::StatusFunc done) {
  Client* client = &next(hash);
  if (slot == ::core::Slot::kShadowsocks) {
    // The account's own inbound is tagged with its hash, so removing the user means removing that
    // whole inbound.
    return client->RemoveInbound(hash, std::move(done));
  }
  client->AlterInbound(RemoveUserRequest(TagOf(slot), hash), std::move(done));
}

}  // namespace xray
