/*
 * Fetches accounts in three ways: one account blocking, one through a callback, and the whole list
 * blocking. Each way starts with Usable and hands back its error with nothing sent or observed. A
 * call that was made has its end reported to the observer once, and a failed gRPC status then goes
 * through FromGrpc. The list skips the generated stub so that its answer stays raw bytes until
 * ParseAccounts reads them.
 */
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>

#include "cache/client/api.h"
#include "rpc/answer_reader.h"

namespace client {

absl::StatusOr<proto::Account> API::GetAccount(const std::string& hash) {
  if (absl::Status usable = Usable(); !usable.ok()) return usable;
  proto::AccountRequest request;
  request.set_hash(hash);
  proto::Account account;
  grpc::ClientContext context;
  grpc::Status status = client_->GetAccount(&context, request, &account);
  Observe(Method::kGetAccount, status);
  if (!status.ok()) return FromGrpc(status);
  return account;
}

void API::GetAccountAsync(const std::string& hash, AccountFunc done) {
  // Here and on the refusal below, done runs on the caller's thread before this method returns, so
  // the caller must not hold a lock that done takes.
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
  // The pointer passed on aims at the context but shares ownership of the whole Call, so holding
  // it keeps the request and answer alive too. Registering comes first, so a refused call is never
  // started.
  if (!in_flight_->Add(
          std::shared_ptr<grpc::ClientContext>(call, &call->context))) {
    return call->done(absl::CancelledError("the client connection is closing"));
  }
  // The callback captures copies of the shared members instead of this, so completion does not
  // touch the API object.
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
        // Comes after done, so the call stays registered while its callback runs.
        in_flight->Finish(call);
      });
}

absl::StatusOr<AccountList> API::GetAccounts() {
  if (absl::Status usable = Usable(); !usable.ok()) return usable;
  // Received as bytes and read one account at a time: the list never
  // exists as 100,000 messages beside its own bytes.
  static const grpc::internal::RpcMethod kMethod(
      "/proto.Cache/GetAccounts", grpc::internal::RpcMethod::NORMAL_RPC);
  proto::AccountsRequest request;
  grpc::ByteBuffer answer;
  grpc::ClientContext context;
  grpc::Status status = grpc::internal::BlockingUnaryCall<
      proto::AccountsRequest, grpc::ByteBuffer, grpc::protobuf::MessageLite,
      grpc::ByteBuffer>(conn_.get(), kMethod, &context, request, &answer);
  // An OK transport status is not observed yet: if parsing fails it becomes INTERNAL, and that is
  // what the observer gets below.
  if (status.ok()) {
    AccountList accounts;
    // The answer's bytes go as they are read: never both whole at once.
    rpc::AnswerReader reader(&answer);
    absl::Status parsed = ParseAccounts(&reader, &accounts);
    if (parsed.ok()) {
      Observe(Method::kGetAccounts, status);
      return accounts;
    }
    // As gRPC reports an answer its stub could not parse.
    status = grpc::Status(grpc::StatusCode::INTERNAL,
                          std::string(parsed.message()));
  }
  Observe(Method::kGetAccounts, status);
  return FromGrpc(status);
}

}  // namespace client
