#include "api/core/xray/api.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "api/core/xray/tags.h"
#include "config/validate.h"
#include "text/hex.h"

namespace xray {
namespace {

[[noreturn]] void Fail(const char* message) {
  std::cerr << message << std::endl;
  std::exit(2);
}

}  // namespace

bool Selected(const config::Config& config) {
  std::string name = config.Core;
  for (char& c : name) c = static_cast<char>(std::tolower(c));
  return name == "xray";
}

Settings SettingsOf(const config::Config& config) {
  // Loading refused an unreadable keepalive; the default stands in for a
  // record that was built otherwise.
  const std::chrono::nanoseconds keepalive =
      config::KeepaliveSetting("endpoints.keepalive",
                               config.Endpoints.Keepalive)
          .value_or(channel::kDefaultKeepalive);
  Settings settings;
  settings.endpoints = config.Endpoints.Core;
  settings.inbounds = config.Inbounds;
  settings.options = config.Options;
  settings.keepalive = keepalive;
  return settings;
}

size_t Position(std::string_view hash, size_t n) {
  // (r * 256 + byte) mod n byte by byte equals the whole number mod n, so
  // the 128 bits of a hash never need to be held at once.
  unsigned __int128 r = 0;
  for (size_t i = 0; i + 1 < hash.size(); i += 2) {
    int high = text::HexValue(hash[i]);
    int low = text::HexValue(hash[i + 1]);
    if (high < 0 || low < 0) break;
    r = (r * 256 + static_cast<unsigned>(high * 16 + low)) % n;
  }
  return static_cast<size_t>(r);
}

std::unique_ptr<::core::Core> New(const config::Config& config,
                                  ObserverFactory observe) {
  Settings settings = SettingsOf(config);
  settings.observe = std::move(observe);
  // Checked when the configuration was loaded.
  if (auto timeout = config::EndpointTimeout(config); timeout.ok()) {
    settings.endpoint.timeout = *timeout;
  }
  if (settings.endpoints.empty()) {
    Fail("no core api endpoints configured (endpoints.core is empty)");
  }
  if (absl::Status tags = CheckDistinctTags(settings.inbounds); !tags.ok()) {
    Fail(std::string(tags.message()).c_str());
  }
  absl::StatusOr<std::unique_ptr<API>> api = API::Dial(std::move(settings));
  if (!api.ok()) Fail("failed to dial core api");
  return std::move(*api);
}

namespace {
constexpr int kMaxAnswerBytes = 1 << 30;
}  // namespace

absl::StatusOr<std::unique_ptr<API>> API::Dial(Settings settings) {
  if (settings.endpoints.empty()) {
    return absl::InvalidArgumentError("no core api endpoints configured");
  }
  // Requests may sit on a connection that died silently (no tick would
  // ever end): keepalive finds it dead, so the next request dials anew.
  grpc::ChannelArguments args;
  channel::SetKeepalive(settings.keepalive, &args);
  // A traffic query answers with two counters for every user the core has
  // ever seen (the core never deletes them): about 130 bytes a user, so
  // gRPC's default 4 MiB refuses the answer of a core past some 30,000
  // users, after the core has reset what it read. 1 GiB holds millions.
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  std::vector<std::unique_ptr<Client>> clients;
  for (const std::string& target : settings.endpoints) {
    EndpointOptions options = settings.endpoint;
    if (settings.observe) {
      options.observer = settings.observe(clients.size(), target);
    }
    absl::StatusOr<std::unique_ptr<Client>> client =
        Client::Dial(target, args, options);
    if (!client.ok()) return client.status();
    clients.push_back(std::move(*client));
  }
  return std::unique_ptr<API>(new API(std::move(clients), std::move(settings)));
}

API::API(std::vector<std::unique_ptr<Client>> clients, Settings settings)
    : clients_(std::move(clients)), config_(std::move(settings)) {}

Client& API::next(std::string_view hash) const {
  return *clients_[Position(hash, clients_.size())];
}

absl::Status API::Close() {
  absl::Status last;
  for (const std::unique_ptr<Client>& client : clients_) {
    last = client->Close();
  }
  return last;
}

}  // namespace xray
