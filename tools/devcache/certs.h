// Certificates for tests and benchmarks, made at run time with the openssl
// command in a folder of the caller's: P-256 keys (quick to make), valid
// for two days, keys written with mode 0600. Nothing of it is checked in.
//
// Thread-safety: calls on different names may run at once.
#ifndef TARN_TOOLS_DEVCACHE_CERTS_H_
#define TARN_TOOLS_DEVCACHE_CERTS_H_

#include <string>

#include "absl/status/statusor.h"

namespace devcache {

// The paths of a PEM certificate and of its private key.
struct Pem {
  std::string cert;
  std::string key;
};

// A self-signed certificate authority: DIR/NAME.pem and DIR/NAME.key.
absl::StatusOr<Pem> MakeCA(const std::string& dir, const std::string& name);

// A certificate signed by `ca`, DIR/NAME.pem and DIR/NAME.key. With `names`
// (subjectAltName entries such as "DNS:localhost,IP:127.0.0.1") a server's,
// otherwise a client's, whose common name is NAME.
absl::StatusOr<Pem> MakeCert(const std::string& dir, const std::string& name,
                             const Pem& ca, const std::string& names);

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_CERTS_H_
