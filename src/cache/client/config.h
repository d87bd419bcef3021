// The cache client's own configuration record: the "cache" section.
#ifndef TARN_CACHE_CLIENT_CONFIG_H_
#define TARN_CACHE_CLIENT_CONFIG_H_

#include <string>

namespace client {

struct Config {
  std::string Address;  // "address": gRPC target of the cache service
};

}  // namespace client

#endif  // TARN_CACHE_CLIENT_CONFIG_H_
