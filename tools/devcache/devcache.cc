/*
 * Ties the gRPC server to the parts that do the work: the store for accounts and reports, the hub
 * for event streams, the parked calls and the faults. These four are created once and outlive each
 * run, while the service and the gRPC server are built by Start and destroyed by Stop. Start must
 * therefore undo the stopping state that Stop left in them. The remaining methods forward to one
 * of the four, so they can be called while no server is running.
 */
#include "devcache/devcache.h"

#include <utility>

#include "devcache/parked.h"
#include "devcache/service.h"
#include "devcache/store.h"
#include "devcache/streams.h"
#include "devcache/tls.h"

namespace devcache {

Server::Server(Options options)
    : options_(std::move(options)),
      store_(std::make_unique<Store>(options_.max_kept_reports)),
      hub_(std::make_unique<Hub>()),
      parked_(std::make_unique<Parked>()),
      faults_(std::make_unique<Faults>()) {}

Server::~Server() { Stop(); }

absl::Status Server::Start(const std::string& address) {
  if (server_) return absl::FailedPreconditionError("already running");
  // These three reverse what Stop did, and come before the server listens so that the first call
  // already finds them ready.
  hub_->Open();
  parked_->Resume();
  faults_->SetStopping(false);
  auto service =
      std::make_unique<Service>(store_.get(), hub_.get(), parked_.get(),
                                faults_.get(), &options_.on_report);
  absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> credentials =
      ServerCredentials(options_.tls);
  if (!credentials.ok()) return credentials.status();
  int port = 0;
  grpc::ServerBuilder builder;
  // The port is filled in during BuildAndStart, not here; it stays 0 if the address could not be
  // bound.
  builder.AddListeningPort(address, *credentials, &port);
  builder.RegisterService(service.get());
  // Requests may be up to 64 MiB (64 << 20 = 67108864 bytes); -1 lifts the limit on answers.
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.SetMaxSendMessageSize(-1);
  if (options_.min_ping_interval) {
    builder.AddChannelArgument(
        GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
        static_cast<int>(options_.min_ping_interval->count()));
  }
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS,
                             options_.permit_pings_without_calls ? 1 : 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    return absl::UnavailableError("can not listen on " + address);
  }
  // Members change only after success, so a failed Start leaves server_ empty and can be tried
  // again.
  service_ = std::move(service);
  server_ = std::move(server);
  port_ = port;
  // Cutting at the last colon keeps those inside an IPv6 host: "[::1]:0" bound to port 20001
  // becomes "[::1]:20001".
  target_ = address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
  return absl::OkStatus();
}

void Server::Stop() {
  // Makes a repeated Stop harmless, including the one from the destructor.
  if (!server_) return;
  // Streams and held calls are finished before the shutdown, so that they can end with their own
  // answers rather than be cancelled at the deadline.
  hub_->Close(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
  faults_->SetStopping(true);
  parked_->RunAll();
  // Calls still open past the deadline are cancelled, so Wait cannot hang.
  server_->Shutdown(std::chrono::system_clock::now() +
                    std::chrono::milliseconds(100));
  server_->Wait();
  // The server goes before the service, since gRPC needs a registered service to outlive its
  // server. port_ and target_ keep their values for a restart.
  server_.reset();
  service_.reset();
}

void Server::PutAccount(const proto::Account& account,
                        std::optional<double> quota_mib) {
  store_->Put(account, quota_mib);
}

bool Server::RemoveAccount(const std::string& hash) {
  return store_->Remove(hash);
}

size_t Server::AccountCount() const { return store_->Size(); }

double Server::UsageOfHash(const std::string& hash) const {
  return store_->UsageOfHash(hash);
}

double Server::UsageOfUsername(const std::string& username) const {
  return store_->UsageOfUsername(username);
}

std::vector<proto::SetUsageRequest> Server::Reports() const {
  return store_->Reports();
}

uint64_t Server::ReportCount() const { return store_->ReportCount(); }

bool Server::WaitForReports(uint64_t n,
                            std::chrono::milliseconds timeout) const {
  return store_->WaitForReports(n, timeout);
}

void Server::SendEvent(const std::string& type, const std::string& id) {
  hub_->Send(type, id);
}

// Unlike Stop, this leaves the server listening, so clients can subscribe again.
void Server::EndStreams() { hub_->EndAll(grpc::Status::OK); }

size_t Server::Subscribers() const { return hub_->Subscribers(); }

uint64_t Server::SubscribeCalls() const { return hub_->Calls(); }

bool Server::WaitForSubscribers(size_t n,
                                std::chrono::milliseconds timeout) const {
  return hub_->WaitForSubscribers(n, timeout);
}

bool Server::WaitForSubscribeCalls(uint64_t n,
                                   std::chrono::milliseconds timeout) const {
  return hub_->WaitForCalls(n, timeout);
}

bool Server::WaitForHeldSubscriptions(size_t n,
                                      std::chrono::milliseconds timeout) const {
  // Held subscriptions are counted by the hub; HungCalls asks parked_ instead.
  return hub_->WaitForPending(n, timeout);
}

void Server::SetFault(const std::string& method, const Fault& fault) {
  faults_->Set(method, fault);
}

void Server::ClearFaults() { faults_->Clear(); }

// Acts on parked_ alone and leaves the settings in faults_ as they are; ClearFaults does the
// reverse.
void Server::ReleaseHung() { parked_->ReleaseHung(); }

size_t Server::HungCalls() const { return parked_->HungCount(); }

}  // namespace devcache
