// A gRPC status as an absl::Status: the form every module hands errors on
// in, whichever link (the cache service, a core) they came from.
#ifndef TARN_RPC_STATUS_H_
#define TARN_RPC_STATUS_H_

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"

namespace rpc {

// The same code (gRPC's and absl's codes are one numbering) and message;
// OK carries no message.
absl::Status FromGrpc(const grpc::Status& status);

}  // namespace rpc

#endif  // TARN_RPC_STATUS_H_
