// How many /auth connections the agent keeps open at once.
#ifndef TARN_API_CONNECTIONS_H_
#define TARN_API_CONNECTIONS_H_

#include <cstddef>
#include <cstdint>

namespace api {

// Descriptors kept back from /auth connections: the gRPC channels to the
// cache service and the cores (with the library's own pollers and wake-up
// descriptors, and a reconnect under way), the OpenVPN status file, the
// state file, the log and the listener.
inline constexpr uint64_t kReservedDescriptors = 128;

// The most /auth connections worth holding: each costs a descriptor and a
// few kilobytes, and even a busy node's authentication calls are a few at a
// time.
inline constexpr uint64_t kMostConnections = 4096;

// The bound for a process whose descriptor limit is `descriptor_limit`:
// the limit less the reserve (at least half the limit, for a very small
// one), and no more than kMostConnections.
size_t ConnectionBoundFor(uint64_t descriptor_limit);

// `configured` (maxConnections) when positive; otherwise the bound for the
// process's current soft descriptor limit.
size_t ConnectionBound(int64_t configured);

}  // namespace api

#endif  // TARN_API_CONNECTIONS_H_
