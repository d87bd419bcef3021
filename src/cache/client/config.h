// The cache client's own configuration record: the "cache" section.
#ifndef TARN_CACHE_CLIENT_CONFIG_H_
#define TARN_CACHE_CLIENT_CONFIG_H_

#include <string>

namespace client {

struct Config {
  std::string Address;  // "address": gRPC target of the cache service
  // "keepalive": a duration text; empty means 5m, "0" turns keepalive off.
  // Checked when the configuration is loaded.
  std::string Keepalive;
};

}  // namespace client

#endif  // TARN_CACHE_CLIENT_CONFIG_H_
