/*
 * Builds gRPC server credentials from PEM files read at the time of the call, or plaintext ones
 * when no files are configured. The first file that cannot be read ends the call with its error.
 */
#include "devcache/tls.h"

#include <fstream>
#include <sstream>
#include <string>

namespace devcache {
namespace {

absl::StatusOr<std::string> ReadPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Streaming a buffer that yields no characters sets failbit, so an empty file counts as
  // unreadable too.
  if (!(in && text << in.rdbuf())) {
    return absl::InvalidArgumentError("can not read " + path);
  }
  return text.str();
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(
    const std::optional<TLSFiles>& tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  absl::StatusOr<std::string> cert = ReadPem(tls->cert);
  if (!cert.ok()) return cert.status();
  absl::StatusOr<std::string> key = ReadPem(tls->key);
  if (!key.ok()) return key.status();
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({*key, *cert});
  // Without a client CA the options keep gRPC's default, which requests no client certificate.
  if (!tls->client_ca.empty()) {
    absl::StatusOr<std::string> ca = ReadPem(tls->client_ca);
    if (!ca.ok()) return ca.status();
    options.pem_root_certs = *ca;
    options.client_certificate_request =
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(options);
}

}  // namespace devcache
