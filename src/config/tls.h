// Checks of the cache link's TLS files at start: a file that gRPC could
// not use would otherwise show only as handshakes failing over and over,
// long after the start, with no word of which file is wrong.
#ifndef TARN_CONFIG_TLS_H_
#define TARN_CONFIG_TLS_H_

#include "absl/status/status.h"
#include "cache/client/config.h"

namespace config {

// cache.tls: with no key set, plaintext (OK). Otherwise `ca` must be set
// and hold PEM certificates; `cert` and `key` come together, the first
// holding PEM certificates, the second an unencrypted PEM private key that
// belongs to the first certificate and that not every user may read. The
// error names the key: `cache.tls.key: required with cache.tls.cert`.
absl::Status CacheTLS(const client::TLS& tls);

}  // namespace config

#endif  // TARN_CONFIG_TLS_H_
