#include "cache/client/tls.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <cstdlib>
#include <string>

#include "absl/strings/numbers.h"

namespace client {
namespace {

// Half the promised minute, so that a renewal lands within it even when the
// files change just after a reading.
constexpr std::chrono::seconds kRefresh{30};

}  // namespace

std::chrono::seconds CertificateRefresh() {
  const char* text = std::getenv("TARN_TEST_TLS_REFRESH_SECONDS");
  int seconds = 0;
  if (text != nullptr && absl::SimpleAtoi(text, &seconds) && seconds >= 1 &&
      seconds <= kRefresh.count()) {
    return std::chrono::seconds(seconds);
  }
  return kRefresh;
}

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> LinkCredentials(
    const TLS& tls, std::chrono::seconds refresh) {
  if (!tls.On()) return grpc::InsecureChannelCredentials();
  const auto interval = static_cast<unsigned int>(refresh.count());
  // One provider holds the CA bundle and the client pair; gRPC reads the
  // files now and again every `interval`, keeping the last good contents.
  auto provider =
      std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
          tls.Key, tls.Cert, tls.CA, interval);
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::move(provider));
  options.watch_root_certs();
  if (!tls.Cert.empty()) options.watch_identity_key_cert_pairs();
  // The default verifier checks the certificate's chain against the CA
  // bundle and then its names against the target (or the override).
  options.set_verify_server_certs(true);
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      grpc::experimental::TlsCredentials(options);
  if (!credentials) {
    return absl::InvalidArgumentError("gRPC refused the TLS options");
  }
  return credentials;
}

void SetServerName(const TLS& tls, grpc::ChannelArguments* args) {
  if (!tls.ServerName.empty()) {
    args->SetSslTargetNameOverride(tls.ServerName);
  }
}

}  // namespace client
