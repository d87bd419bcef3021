#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <future>

#include "cache/client/api.h"
#include "rpc/answer_reader.h"

namespace client {

absl::StatusOr<proto::Account> API::GetAccount(const std::string& hash) {
  if (absl::Status usable = Usable(); !usable.ok()) return usable;
  proto::AccountRequest request;
  request.set_hash(hash);
  proto::Account account;
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  grpc::Status status = client_->GetAccount(&context, request, &account);
  Observe(Method::kGetAccount, status);
  if (!status.ok()) return FromGrpc(status);
  return account;
}

void API::GetAccountAsync(const std::string& hash, const CallOptions& options,
                          AccountFunc done) {
  if (absl::Status usable = Usable(); !usable.ok()) return done(usable);
  // Everything the call uses lives until its completion.
  struct Call {
    grpc::ClientContext context;
    proto::AccountRequest request;
    proto::Account account;
    AccountFunc done;
  };
  auto call = std::make_shared<Call>();
  call->request.set_hash(hash);
  call->done = std::move(done);
  std::chrono::system_clock::time_point deadline = Deadline();
  if (options.deadline) {
    // The caller's deadline is on the steady clock; gRPC's on the system's.
    const auto left = *options.deadline - std::chrono::steady_clock::now();
    deadline = std::min(
        deadline,
        std::chrono::system_clock::now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                left));
  }
  call->context.set_deadline(deadline);
  std::shared_ptr<grpc::ClientContext> context(call, &call->context);
  // Only weakly: a cancellation that comes after the call's end finds
  // nothing to cancel.
  std::weak_ptr<grpc::ClientContext> weak = context;
  if (!in_flight_->Add(std::move(context))) {
    return call->done(absl::CancelledError("the client connection is closing"));
  }
  client_->async()->GetAccount(
      &call->context, &call->request, &call->account,
      [call, in_flight = in_flight_,
       observer = observer_](grpc::Status status) mutable {
        if (observer) {
          observer->Ended(Method::kGetAccount,
                          static_cast<absl::StatusCode>(status.error_code()));
        }
        if (status.ok()) {
          call->done(std::move(call->account));
        } else {
          call->done(FromGrpc(status));
        }
        in_flight->Finish(call);
      });
  if (options.cancel) {
    options.cancel->Bind([in_flight = in_flight_, weak = std::move(weak)] {
      std::shared_ptr<void> held = in_flight->Hold();
      if (auto context = weak.lock()) context->TryCancel();
    });
  }
}

// One account list fetch. Received as bytes and read one account at a
// time: the list never exists as 100,000 messages beside its own bytes.
//
// A list may be large and the link slow, so no deadline that fits a small
// list can bound it. The service must begin its answer (its headers come
// when the answer is ready) within cache.timeout, or the watchdog ends the
// fetch as DEADLINE_EXCEEDED; an answer under way has kListTransfer more.
class API::ListCall : public grpc::ClientUnaryReactor {
 public:
  ListCall(const API& api, ListFunc done)
      : done_(std::move(done)),
        in_flight_(api.in_flight_),
        observer_(api.observer_) {}

  std::shared_ptr<grpc::ClientContext> Context(
      const std::shared_ptr<ListCall>& self) {
    return std::shared_ptr<grpc::ClientContext>(self, &context);
  }
  // The call could not start.
  void Refuse(absl::Status status) { done_(std::move(status)); }

  // Starts the call, which then owns itself until its end.
  void Start(const std::shared_ptr<ListCall>& self, API& api) {
    self_ = self;
    const auto timeout =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            api.timeout_);
    context.set_deadline(std::chrono::system_clock::now() + timeout +
                         kListTransfer);
    grpc::TemplatedGenericStub<proto::AccountsRequest, grpc::ByteBuffer> stub(
        api.conn_);
    stub.PrepareUnaryCall(&context, "/proto.Cache/GetAccounts",
                          grpc::StubOptions(), &request_, &answer_, this);
    // Weakly held: the watchdog's turn may come after the call's end.
    api.watchdog_.At(
        std::chrono::steady_clock::now() + api.timeout_,
        [weak = std::weak_ptr<ListCall>(self), in_flight = in_flight_] {
          std::shared_ptr<void> held = in_flight->Hold();
          if (auto call = weak.lock()) call->Expire();
        });
    StartCall();
  }

  void OnReadInitialMetadataDone(bool) override { begun_ = true; }

  void OnDone(const grpc::Status& done_status) override {
    grpc::Status status = done_status;
    if (expired_ && status.error_code() == grpc::StatusCode::CANCELLED) {
      // Cut by the watchdog: as if a deadline had ended it.
      status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                            "Deadline Exceeded");
    }
    absl::StatusOr<AccountList> list = Read(&status);
    if (observer_) {
      observer_->Ended(Method::kGetAccounts,
                       static_cast<absl::StatusCode>(status.error_code()));
    }
    done_(std::move(list));
    std::shared_ptr<ListCall> self = std::move(self_);
    std::shared_ptr<InFlight> in_flight = in_flight_;
    in_flight->Finish(self);  // may be this object's end
  }

  grpc::ClientContext context;  // InFlight's key

 private:
  // No answer has begun within cache.timeout.
  void Expire() {
    if (begun_) return;
    expired_ = true;
    context.TryCancel();
  }

  // The answer's accounts, or the error that `status` becomes.
  absl::StatusOr<AccountList> Read(grpc::Status* status) {
    if (!status->ok()) return FromGrpc(*status);
    AccountList accounts;
    // The answer's bytes go as they are read: never both whole at once.
    rpc::AnswerReader reader(&answer_);
    absl::Status parsed = ParseAccounts(&reader, &accounts);
    if (parsed.ok()) return accounts;
    // As gRPC reports an answer its stub could not parse.
    *status =
        grpc::Status(grpc::StatusCode::INTERNAL, std::string(parsed.message()));
    return FromGrpc(*status);
  }

  const proto::AccountsRequest request_;
  grpc::ByteBuffer answer_;
  std::atomic<bool> begun_{false};
  std::atomic<bool> expired_{false};
  ListFunc done_;
  const std::shared_ptr<InFlight> in_flight_;
  const std::shared_ptr<Observer> observer_;
  std::shared_ptr<ListCall> self_;
};

void API::GetAccountsAsync(ListFunc done) {
  if (absl::Status usable = Usable(); !usable.ok()) return done(usable);
  auto call = std::make_shared<ListCall>(*this, std::move(done));
  if (!in_flight_->Add(call->Context(call))) {
    return call->Refuse(
        absl::CancelledError("the client connection is closing"));
  }
  call->Start(call, *this);
}

absl::StatusOr<AccountList> API::GetAccounts() {
  std::promise<absl::StatusOr<AccountList>> answer;
  std::future<absl::StatusOr<AccountList>> got = answer.get_future();
  GetAccountsAsync([&answer](absl::StatusOr<AccountList> list) {
    answer.set_value(std::move(list));
  });
  return got.get();
}

}  // namespace client
