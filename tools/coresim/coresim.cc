/*
 * Serves two Xray gRPC services from an in-memory model. Service methods wrap their work in a
 * closure through Serve and give it to Server::Handle, which runs it at once or keeps it while the
 * server is frozen. The closure counts and records the request, takes an injected failure or else
 * asks the model, counts a refusal and finishes the call. mu_ guards the server's own changing
 * state except the per-method counts, which are atomic; closures must run with mu_ released,
 * because they lock it themselves.
 */
#include "coresim/coresim.h"

#include <chrono>
#include <iostream>

#include "absl/strings/str_cat.h"
#include "app/proxyman/command/command.grpc.pb.h"
#include "app/stats/command/command.grpc.pb.h"

namespace coresim {
namespace {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

// Answers one unary call on the serving thread (the work is a map lookup
// under a mutex, cheaper than a hand-off to another thread), or later when
// the server is frozen. `answer` must hold the request and response by
// pointer: they live until the call is finished.
template <typename Answer>
grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* context,
                                Server* server, Method method,
                                const google::protobuf::Message* request,
                                Answer answer) {
  // The default reactor belongs to the call context, so nothing here deletes it.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  server->Handle([server, method, request, reactor, answer] {
    // Asked before the model, so an injected failure replaces the answer and leaves the state
    // untouched.
    std::optional<grpc::Status> failure = server->Received(method, *request);
    grpc::Status status = failure ? *failure : answer();
    // Counted before Finish, so a client that has seen the error already finds it in RefusedCount.
    server->Answered(method, status);
    reactor->Finish(status);
  });
  return reactor;
}

// How a release without the method answers it.
grpc::Status UnknownMethod(const char* method) {
  return grpc::Status(
      grpc::StatusCode::UNIMPLEMENTED,
      absl::StrCat("unknown method ", method,
                   " for service xray.app.proxyman.command.HandlerService"));
}

}  // namespace

const char* MethodName(Method method) {
  switch (method) {
    case Method::kAddInbound:
      return "AddInbound";
    case Method::kRemoveInbound:
      return "RemoveInbound";
    case Method::kAlterInbound:
      return "AlterInbound";
    case Method::kGetStats:
      return "GetStats";
    case Method::kQueryStats:
      return "QueryStats";
    case Method::kGetSysStats:
      return "GetSysStats";
    case Method::kGetInboundUsers:
      return "GetInboundUsers";
    case Method::kListInbounds:
      return "ListInbounds";
  }
  // Reached just for a value outside the enum. With no default case above, compilers can warn when
  // a new method lacks a name.
  return "?";
}

// Turns HandlerService calls into model calls. The closures capture this object and may wait in
// the held queue, so it must outlive them; the Server owns it and thaws before it goes away.
class Server::Handler : public command::HandlerService::CallbackService {
 public:
  explicit Handler(Server* server) : server_(server) {}

  grpc::ServerUnaryReactor* AddInbound(
      grpc::CallbackServerContext* context,
      const command::AddInboundRequest* request,
      command::AddInboundResponse*) override {
    return Serve(
        context, server_, Method::kAddInbound, request,
        [this, request] { return server_->model().AddInbound(*request); });
  }
  grpc::ServerUnaryReactor* RemoveInbound(
      grpc::CallbackServerContext* context,
      const command::RemoveInboundRequest* request,
      command::RemoveInboundResponse*) override {
    return Serve(
        context, server_, Method::kRemoveInbound, request,
        [this, request] { return server_->model().RemoveInbound(*request); });
  }
  grpc::ServerUnaryReactor* AlterInbound(
      grpc::CallbackServerContext* context,
      const command::AlterInboundRequest* request,
      command::AlterInboundResponse*) override {
    return Serve(
        context, server_, Method::kAlterInbound, request,
        [this, request] { return server_->model().AlterInbound(*request); });
  }
  grpc::ServerUnaryReactor* GetInboundUsers(
      grpc::CallbackServerContext* context,
      const command::GetInboundUserRequest* request,
      command::GetInboundUserResponse* response) override {
    return Serve(context, server_, Method::kGetInboundUsers, request,
                 [this, request, response] {
                   // Checked inside the closure, so a request to a release without this method is
                   // still counted and recorded, and an injected failure wins over UNIMPLEMENTED.
                   // 24.11.5 is the first version that answers.
                   if (server_->model().version() < Version{24, 11, 5}) {
                     return UnknownMethod("GetInboundUsers");
                   }
                   return server_->model().GetInboundUsers(*request, response);
                 });
  }
  grpc::ServerUnaryReactor* ListInbounds(
      grpc::CallbackServerContext* context,
      const command::ListInboundsRequest* request,
      command::ListInboundsResponse* response) override {
    return Serve(context, server_, Method::kListInbounds, request,
                 [this, request, response] {
                   if (server_->model().version() < Version{25, 6, 7}) {
                     return UnknownMethod("ListInbounds");
                   }
                   return server_->model().ListInbounds(*request, response);
                 });
  }

 private:
  // Not owned: the Server owns this object and passes itself in.
  Server* server_;
};

class Server::Stats : public stats::StatsService::CallbackService {
 public:
  explicit Stats(Server* server) : server_(server) {}

  grpc::ServerUnaryReactor* GetStats(
      grpc::CallbackServerContext* context,
      const stats::GetStatsRequest* request,
      stats::GetStatsResponse* response) override {
    return Serve(context, server_, Method::kGetStats, request,
                 [this, request, response] {
                   return server_->model().GetStats(*request, response);
                 });
  }
  grpc::ServerUnaryReactor* QueryStats(
      grpc::CallbackServerContext* context,
      const stats::QueryStatsRequest* request,
      stats::QueryStatsResponse* response) override {
    return Serve(context, server_, Method::kQueryStats, request,
                 [this, request, response] {
                   return server_->model().QueryStats(*request, response);
                 });
  }
  grpc::ServerUnaryReactor* GetSysStats(
      grpc::CallbackServerContext* context,
      const stats::SysStatsRequest* request,
      stats::SysStatsResponse* response) override {
    return Serve(context, server_, Method::kGetSysStats, request,
                 [this, response] {
                   // Uptime locks mu_, which works because Handle and Thaw run closures after
                   // releasing it.
                   response->set_uptime(server_->Uptime());
                   return grpc::Status::OK;
                 });
  }

 private:
  Server* server_;
};

// The members after options_ read it, not the moved-from parameter, so options_ must stay declared
// before them.
Server::Server(Options options)
    : options_(std::move(options)),
      model_(options_.inbounds, options_.loud, options_.version),
      handler_(std::make_unique<Handler>(this)),
      stats_(std::make_unique<Stats>(this)) {
  std::lock_guard lock(mu_);
  port_ = options_.port;
  started_ = std::chrono::steady_clock::now();
}

Server::~Server() { Stop(); }

// Binds port_, which is the configured port at first and the bound one after a success. With port
// 0 the system may pick 40001, and a later Start then asks for 40001 again, so clients can keep
// their target.
absl::Status Server::Start() {
  std::lock_guard lock(mu_);
  if (server_ != nullptr) return absl::FailedPreconditionError("running");
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(absl::StrCat(options_.host, ":", port_),
                           grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(handler_.get());
  builder.RegisterService(stats_.get());
  server_ = builder.BuildAndStart();
  // selected stays 0 when the port could not be bound, so both signs of failure are checked. The
  // pointer is cleared to let a later Start try again.
  if (server_ == nullptr || selected == 0) {
    server_.reset();
    return absl::UnavailableError(
        absl::StrCat("coresim: cannot listen on ", options_.host, ":", port_));
  }
  port_ = selected;
  return absl::OkStatus();
}

// The lock covers just the choice between holding and running. Running the work under it would
// deadlock, since Received locks the same non-recursive mutex.
void Server::Handle(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (frozen_) {
      held_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void Server::Freeze() {
  std::lock_guard lock(mu_);
  frozen_ = true;
}

void Server::Thaw() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    frozen_ = false;
    // Empties the queue in one step under the lock; the closures then run below without it, in the
    // order they were queued.
    held.swap(held_);
  }
  for (auto& work : held) work();
}

size_t Server::Held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void Server::Stop() {
  Thaw();  // a stopped process answers nothing, but every call must end
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mu_);
    // Takes the server out under the lock but shuts it down without it, because handlers still
    // running need mu_ to finish and Wait would otherwise never return. A second Stop finds null
    // and returns.
    server.swap(server_);
  }
  if (server == nullptr) return;
  // A deadline of now gives calls in flight no grace period.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}

absl::Status Server::Restart() {
  Stop();
  // Reset comes after Stop has waited for the handlers, so no gRPC call sees a half-cleared model
  // or puts state back.
  model_.Reset();
  {
    std::lock_guard lock(mu_);
    started_ = std::chrono::steady_clock::now();
  }
  return Start();
}

uint32_t Server::Uptime() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - started_)
                                   .count());
}

int Server::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

// Holds no lock itself, because port() takes mu_.
std::string Server::target() const {
  return absl::StrCat(options_.host, ":", port());
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Replaces any failure already set for this method, including what was left of its count.
void Server::Fail(Method method, grpc::Status status, uint64_t times) {
  std::lock_guard lock(mu_);
  failures_[method] = Failure{std::move(status), times};
  failing_ = true;
}

void Server::ClearFailure(Method method) {
  std::lock_guard lock(mu_);
  failures_.erase(method);
  // Recomputed, not set to false, because other methods may still have failures set.
  failing_ = !failures_.empty();
}

uint64_t Server::RequestCount(Method method) const {
  // The enum value is the index, so Method must stay numbered from 0 without gaps and kMethods
  // must match it. Relaxed order is enough for a plain count that guards no other data.
  return counts_[static_cast<size_t>(method)].load(std::memory_order_relaxed);
}

uint64_t Server::RefusedCount(Method method) const {
  return refused_[static_cast<size_t>(method)].load(std::memory_order_relaxed);
}

void Server::Answered(Method method, const grpc::Status& status) {
  if (status.ok()) return;
  refused_[static_cast<size_t>(method)].fetch_add(1, std::memory_order_relaxed);
}

// Runs once per handled request, so a held request is not counted or recorded until Thaw.
std::optional<grpc::Status> Server::Received(
    Method method, const google::protobuf::Message& request) {
  counts_[static_cast<size_t>(method)].fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<google::protobuf::Message> copy;
  // The deep copy is made before locking, to keep mu_ held briefly. New() gives an empty message
  // of the request's own type.
  if (options_.record_limit > 0) {
    copy.reset(request.New());
    copy->CopyFrom(request);
  }
  std::lock_guard lock(mu_);
  if (copy != nullptr && requests_.size() < options_.record_limit) {
    requests_.push_back(Request{method, std::move(copy)});
  }
  // Skips the map lookup in the usual case of no injected failures.
  if (!failing_) return std::nullopt;
  auto it = failures_.find(method);
  if (it == failures_.end()) return std::nullopt;
  grpc::Status status = it->second.status;
  // With times = 2 the first request leaves 1, the second leaves 0 and erases the entry, and the
  // third reaches the model. The status was copied out above because erasing destroys it.
  if (--it->second.left == 0) {
    failures_.erase(it);
    failing_ = !failures_.empty();
  }
  return status;
}

}  // namespace coresim
