// The cache client's own configuration record: the "cache" section.
#ifndef TARN_CACHE_CLIENT_CONFIG_H_
#define TARN_CACHE_CLIENT_CONFIG_H_

#include <string>

namespace client {

// "tls": the link's transport security, from PEM files. Every path is
// checked when the configuration is loaded (readable, PEM, a certificate
// with its key, a key that not every user may read).
struct TLS {
  // "ca": the bundle that verifies the service's certificate. Setting it
  // turns TLS on; empty: plaintext, and no other key of the section may be
  // set.
  std::string CA;
  // "cert" and "key": the client certificate (chain) and its private key,
  // for services that ask for one; both or neither.
  std::string Cert;
  std::string Key;
  // "serverName": the name the service's certificate must carry; empty:
  // the host of the address.
  std::string ServerName;

  bool On() const { return !CA.empty(); }
};

struct Config {
  std::string Address;  // "address": gRPC target of the cache service
  // "keepalive": a duration text; empty means 5m, "0" turns keepalive off.
  // Checked when the configuration is loaded.
  std::string Keepalive;
  // "timeout": a duration text, the deadline of every call to the service
  // (see client.h for the account list's and the event stream's); empty
  // means 10s. Checked when the configuration is loaded.
  std::string Timeout;
  client::TLS TLS;  // "tls"
};

}  // namespace client

#endif  // TARN_CACHE_CLIENT_CONFIG_H_
