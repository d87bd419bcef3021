/*
 * Converts by casting the code; the status's binary error details are not carried over.
 */
#include "rpc/status.h"

namespace rpc {

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      status.error_message());
}

}  // namespace rpc
