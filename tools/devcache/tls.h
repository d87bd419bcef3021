// The development cache service's transport: plaintext, or TLS from PEM
// files, optionally requiring client certificates.
#ifndef TARN_TOOLS_DEVCACHE_TLS_H_
#define TARN_TOOLS_DEVCACHE_TLS_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>

#include "absl/status/statusor.h"
#include "devcache/devcache.h"

namespace devcache {

// Plaintext when `tls` is unset; otherwise the files as they are now. An
// error names the file that cannot be read.
absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(
    const std::optional<TLSFiles>& tls);

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_TLS_H_
