#include "cache/client/api.h"

namespace client {

absl::StatusOr<proto::Account> API::GetAccount(const std::string& hash) {
  if (absl::Status usable = Usable(); !usable.ok()) return usable;
  proto::AccountRequest request;
  request.set_hash(hash);
  proto::Account account;
  grpc::ClientContext context;
  grpc::Status status = client_->GetAccount(&context, request, &account);
  if (!status.ok()) return FromGrpc(status);
  return account;
}

absl::StatusOr<proto::Accounts> API::GetAccounts() {
  if (absl::Status usable = Usable(); !usable.ok()) return usable;
  proto::AccountsRequest request;
  proto::Accounts accounts;
  grpc::ClientContext context;
  grpc::Status status = client_->GetAccounts(&context, request, &accounts);
  if (!status.ok()) return FromGrpc(status);
  return accounts;
}

}  // namespace client
