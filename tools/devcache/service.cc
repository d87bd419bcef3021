/*
 * Answers the cache calls from the store and lets a fault, looked up by method name, change when
 * and how a call ends. Unary handlers wrap their store work in a lambda for Respond, which runs it
 * at once, late, or not at all when an error is injected. Subscribe instead gets a pending stream
 * from the hub and resolves it, directly or as parked work.
 */
#include "devcache/service.h"

#include <utility>

namespace devcache {

void Faults::Set(const std::string& method, const Fault& fault) {
  std::lock_guard lock(mu_);
  faults_[method] = fault;
  any_.store(true);
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  any_.store(false);
}

std::optional<Fault> Faults::Find(const std::string& method) const {
  // Without faults this skips the lock. A stale read only means that a call racing with Set or
  // Clear is treated as if it came first.
  if (!any_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = faults_.find(method);
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

// Runs `work` after the fault's delay or hang; at once without either.
static void AfterFault(Parked* parked, const Fault& fault, Parked::Work work) {
  // A hang wins over a delay: with both set, the delay is ignored.
  if (fault.hang) {
    parked->Hang(std::move(work));
  } else if (fault.delay.count() > 0) {
    parked->After(fault.delay, std::move(work));
  } else {
    work();
  }
}

template <class Answer>
grpc::ServerUnaryReactor* Service::Respond(grpc::CallbackServerContext* context,
                                           const std::string& method,
                                           Answer answer) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  std::optional<Fault> fault = faults_->Find(method);
  if (!fault) {
    reactor->Finish(answer());
    return reactor;
  }
  if (fault->answer_late) {
    // The work runs now and only its status is late, so a usage report counts even if the client
    // gets UNAVAILABLE. The stopping flag is read when the delay ends, not here. The fault's hang
    // and code play no part on this path.
    grpc::Status status = answer();
    parked_->After(fault->delay, [reactor, status, faults = faults_] {
      reactor->Finish(faults->stopping()
                          ? grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                         "the answer was lost")
                          : status);
    });
    return reactor;
  }
  grpc::Status injected(fault->code, fault->message);
  AfterFault(parked_, *fault, [reactor, injected, answer]() mutable {
    // A fault with code OK only holds the call back, then answers normally. With an error code
    // `answer` never runs, so the store stays unchanged.
    reactor->Finish(injected.ok() ? answer() : injected);
  });
  return reactor;
}

grpc::ServerUnaryReactor* Service::GetAccount(
    grpc::CallbackServerContext* context, const proto::AccountRequest* request,
    proto::Account* response) {
  return Respond(context, "GetAccount", [this, request, response] {
    if (store_->Get(request->hash(), response)) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "account not found");
  });
}

grpc::ServerUnaryReactor* Service::GetAccounts(
    grpc::CallbackServerContext* context, const proto::AccountsRequest* request,
    proto::Accounts* response) {
  return Respond(context, "GetAccounts", [this, response] {
    store_->All(response);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* Service::SetUsage(
    grpc::CallbackServerContext* context, const proto::SetUsageRequest* request,
    proto::AccountState* response) {
  // A fault set for "SetUsage:NAME" applies to that username's reports.
  std::string method = "SetUsage";
  if (!request->username().empty()) {
    std::string per_user = method + ":" + request->username();
    // The longer name is used only if it has a fault; otherwise a fault set for plain SetUsage
    // still applies.
    if (faults_->Find(per_user)) method = std::move(per_user);
  }
  return Respond(context, method, [this, request, response] {
    return Report(*request, response);
  });
}

grpc::Status Service::Report(const proto::SetUsageRequest& request,
                             proto::AccountState* response) {
  UsageResult result = store_->AddUsage(request);
  response->set_allowed(result.allowed);
  if (*on_report_) (*on_report_)(request, result.total, result.allowed);
  if (result.crossed) hub_->Send("deactivate", request.hash());
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<proto::Event>* Service::Subscribe(
    grpc::CallbackServerContext* context,
    const proto::SubscribeRequest* request) {
  Stream* stream = hub_->Add();
  const uint64_t id = stream->id();
  std::optional<Fault> fault = faults_->Find("Subscribe");
  if (!fault) {
    hub_->Resolve(id, grpc::Status::OK);
    return stream;
  }
  // A fault with code OK opens the stream late; an error code ends it before it is listed as open.
  grpc::Status injected(fault->code, fault->message);
  Hub* hub = hub_;
  AfterFault(parked_, *fault,
             [hub, id, injected] { hub->Resolve(id, injected); });
  return stream;
}

}  // namespace devcache
