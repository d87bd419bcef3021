// The transport security of the cache link: gRPC's own TLS credentials over
// the configured PEM files, watched so that renewed files are used for the
// next connection without a restart.
#ifndef TARN_CACHE_CLIENT_TLS_H_
#define TARN_CACHE_CLIENT_TLS_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

#include "absl/status/statusor.h"
#include "cache/client/config.h"

namespace client {

// How often the TLS files are read again: renewed files reach the next
// connection within this. The environment variable
// TARN_TEST_TLS_REFRESH_SECONDS (1 to 30) shortens it for tests; it is no
// setting for operators.
std::chrono::seconds CertificateRefresh();

// Credentials of the link: plaintext when `tls` is off; otherwise TLS that
// verifies the service's certificate against `tls.CA` and its name (the
// address's host, or `tls.ServerName`), presenting the client certificate
// when one is set. An error only when gRPC refuses the options; files that
// cannot be read later leave the last ones read in use (gRPC logs it).
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> LinkCredentials(
    const TLS& tls, std::chrono::seconds refresh);

// Sets the name to verify when `tls.ServerName` is set; nothing otherwise.
void SetServerName(const TLS& tls, grpc::ChannelArguments* args);

}  // namespace client

#endif  // TARN_CACHE_CLIENT_TLS_H_
