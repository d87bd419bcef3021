#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"
#include "api/core/xray/messages.h"

namespace xray {
namespace {

// Runs `steps` one after another, each once the previous one has ended;
// `done` gets the status of the last one (OK when there is none).
void RunSteps(std::vector<std::function<void(::core::StatusFunc)>> steps,
              ::core::StatusFunc done) {
  struct Run : std::enable_shared_from_this<Run> {
    std::vector<std::function<void(::core::StatusFunc)>> steps;
    size_t next = 0;
    absl::Status last;
    ::core::StatusFunc done;

    void Step() {
      if (next == steps.size()) return done(std::move(last));
      auto self = shared_from_this();
      steps[next++]([self](absl::Status status) {
        self->last = std::move(status);
        self->Step();
      });
    }
  };
  auto run = std::make_shared<Run>();
  run->steps = std::move(steps);
  run->done = std::move(done);
  run->Step();
}

// A step that ends at once with `status`, sending nothing.
std::function<void(::core::StatusFunc)> Immediate(absl::Status status) {
  return [status](::core::StatusFunc done) { done(status); };
}

// A core crashes on an id that looks like a UUID but is not one, so such an
// id is never sent. It is not named in the error: it is the user's secret.
absl::Status CheckUserId(const std::string& hash, const std::string& uuid) {
  if (SafeUserId(uuid)) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("account ", hash, ": uuid is not a well-formed UUID"));
}

}  // namespace

API::Step API::addVless(const std::string& hash, const std::string& uuid) {
  if (absl::Status status = CheckUserId(hash, uuid); !status.ok()) {
    return Immediate(status);
  }
  const config::Options& options = config_.options;
  auto request = AddVlessUser(config_.inbounds.Vless, hash, uuid, options.Flow,
                              options.Encryption);
  return [client = &next(hash), request](::core::StatusFunc done) {
    client->AlterInbound(request, std::move(done));
  };
}

API::Step API::addVmess(const std::string& hash, const std::string& uuid) {
  if (absl::Status status = CheckUserId(hash, uuid); !status.ok()) {
    return Immediate(status);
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
  // Cut to 16 bits, a port out of range would open another account's port.
  if (port < 0 || port > 65535) {
    return Immediate(absl::InvalidArgumentError(
        absl::StrCat("account ", hash, ": shadowsocks port ", port,
                     " is out of range 1-65535")));
  }
  auto request = AddShadowsocksInbound(hash, password, port);
  return [client = &next(hash), request](::core::StatusFunc done) {
    client->AddInbound(request, std::move(done));
  };
}

void API::AddUserAsync(const proto::Account& account, ::core::StatusFunc done) {
  const config::Inbounds& inbounds = config_.inbounds;
  std::vector<Step> steps;
  if (inbounds.Shadowsocks) {
    steps.push_back(
        addShadowsocks(account.hash(), account.password(), account.port()));
  }
  if (!inbounds.Trojan.empty()) {
    steps.push_back(addTrojan(account.hash(), account.password()));
  }
  if (!inbounds.Vmess.empty()) {
    steps.push_back(addVmess(account.hash(), account.uuid()));
  }
  if (!inbounds.Vless.empty()) {
    steps.push_back(addVless(account.hash(), account.uuid()));
  }
  RunSteps(std::move(steps), std::move(done));
}

void API::RemoveUserAsync(const std::string& hash, ::core::StatusFunc done) {
  const config::Inbounds& inbounds = config_.inbounds;
  Client* client = &next(hash);
  std::vector<Step> steps;
  for (const std::string* tag :
       {&inbounds.Vmess, &inbounds.Vless, &inbounds.Trojan}) {
    if (tag->empty()) continue;
    steps.push_back([client, request = RemoveUserRequest(*tag, hash)](
                        ::core::StatusFunc done) {
      client->AlterInbound(request, std::move(done));
    });
  }
  if (inbounds.Shadowsocks) {
    steps.push_back([client, hash](::core::StatusFunc done) {
      client->RemoveInbound(hash, std::move(done));
    });
  }
  RunSteps(std::move(steps), std::move(done));
}

}  // namespace xray
