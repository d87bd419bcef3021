/*
 * Sizes the connection limit from the process's soft descriptor limit, unless a positive
 * configured value takes its place unchanged.
 */
#include "api/connections.h"

#include <sys/resource.h>

#include <algorithm>

namespace api {

size_t ConnectionBoundFor(uint64_t descriptor_limit) {
  // Guards the unsigned subtraction, which would wrap below the reserve. A limit of 1024 gives
  // 896, 200 gives 100, and 0 still gives 1.
  uint64_t bound = std::max(descriptor_limit / 2,
                            descriptor_limit > kReservedDescriptors
                                ? descriptor_limit - kReservedDescriptors
                                : 0);
  return static_cast<size_t>(
      std::max<uint64_t>(1, std::min(bound, kMostConnections)));
}

size_t ConnectionBound(int64_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<size_t>(kMostConnections);
  }
  return ConnectionBoundFor(limit.rlim_cur);
}

}  // namespace api
