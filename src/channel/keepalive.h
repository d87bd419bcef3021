// HTTP/2 keepalive for the agent's gRPC client channels (the cache service
// and every core), so that a connection that went silent without closing
// (a NAT or firewall that dropped its state, a hung load balancer, a cut
// link) is found dead, the calls on it fail and the next call dials anew.
//
// Pure functions over channel arguments; thread-safe.
#ifndef TARN_CHANNEL_KEEPALIVE_H_
#define TARN_CHANNEL_KEEPALIVE_H_

#include <grpcpp/support/channel_arguments.h>

#include <chrono>

namespace channel {

// The interval used when a keepalive setting is absent or empty: the
// shortest one that a Go gRPC server accepts by default.
inline constexpr std::chrono::minutes kDefaultKeepalive{5};
// How long an unanswered ping may wait before the connection is dropped.
inline constexpr std::chrono::seconds kKeepaliveTimeout{20};

// Sets keepalive on `args`: a ping after `interval` without incoming data,
// only while the channel has a call open, and the connection closed when the
// ping is not answered within kKeepaliveTimeout. A zero or negative
// interval leaves keepalive off and `args` unchanged. The interval is
// rounded up to whole milliseconds.
void SetKeepalive(std::chrono::nanoseconds interval,
                  grpc::ChannelArguments* args);

}  // namespace channel

#endif  // TARN_CHANNEL_KEEPALIVE_H_
