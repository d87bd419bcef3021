#include "api/core/xray/client.h"

#include <utility>

namespace xray {

struct Client::Conn {
  std::shared_ptr<grpc::Channel> channel;
  HandlerService::Stub handler;
  StatsService::Stub stats;

  explicit Conn(std::shared_ptr<grpc::Channel> channel)
      : channel(channel), handler(channel), stats(channel) {}
};

absl::StatusOr<std::unique_ptr<Client>> Client::Dial(
    const std::string& target, const grpc::ChannelArguments& args) {
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      target, grpc::InsecureChannelCredentials(), args);
  // gRPC hands out a channel in any case; for a target it cannot resolve at
  // all (an empty one, "ipv4:bad", ...) that channel is in failure from the
  // start, whereas a usable one starts idle until its first request.
  if (channel == nullptr || channel->GetState(false) != GRPC_CHANNEL_IDLE) {
    return absl::InvalidArgumentError("unusable core api target \"" + target +
                                      "\"");
  }
  return std::unique_ptr<Client>(
      new Client(std::make_shared<Conn>(std::move(channel))));
}

Client::Client(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

absl::StatusOr<std::shared_ptr<Client::Conn>> Client::conn() const {
  std::lock_guard lock(mu_);
  if (conn_ == nullptr) {
    return absl::CancelledError("core api connection is closed");
  }
  return conn_;
}

absl::StatusOr<std::shared_ptr<HandlerService::Stub>> Client::Handler() const {
  absl::StatusOr<std::shared_ptr<Conn>> conn = this->conn();
  if (!conn.ok()) return conn.status();
  // Stubs are thread-safe; the alias keeps the channel alive with it.
  return std::shared_ptr<HandlerService::Stub>(*conn, &(*conn)->handler);
}

absl::StatusOr<std::shared_ptr<StatsService::Stub>> Client::Stats() const {
  absl::StatusOr<std::shared_ptr<Conn>> conn = this->conn();
  if (!conn.ok()) return conn.status();
  return std::shared_ptr<StatsService::Stub>(*conn, &(*conn)->stats);
}

absl::Status Client::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn.swap(conn_);
  }
  if (conn == nullptr) {
    return absl::FailedPreconditionError(
        "core api connection is already closed");
  }
  return absl::OkStatus();  // the channel goes with the last holder
}

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      status.error_message());
}

}  // namespace xray
