#include "cache/client/api.h"

namespace client {

absl::StatusOr<proto::AccountState> API::SetUsage(const std::string& hash,
                                                  const std::string& username,
                                                  double usage) {
  if (absl::Status usable = Usable(); !usable.ok()) return usable;
  proto::SetUsageRequest request;
  request.set_hash(hash);
  request.set_usage(usage);
  // Always set, so that an empty user name is still present on the wire: the
  // service tells proxy-core users from VPN sessions by it.
  request.set_username(username);
  proto::AccountState state;
  grpc::ClientContext context;
  grpc::Status status = client_->SetUsage(&context, request, &state);
  if (!status.ok()) return FromGrpc(status);
  return state;
}

}  // namespace client
