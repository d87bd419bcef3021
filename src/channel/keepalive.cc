#include "channel/keepalive.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <limits>

namespace channel {

void SetKeepalive(std::chrono::nanoseconds interval,
                  grpc::ChannelArguments* args) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(interval);
  const auto limit = std::chrono::milliseconds(std::numeric_limits<int>::max());
  args->SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
               static_cast<int>(std::min(ms, limit).count()));
  // Besides ending the calls when the ping goes unanswered, gRPC sets
  // TCP_USER_TIMEOUT to this, so data the peer never acknowledges ends the
  // connection as well.
  args->SetInt(
      GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
      static_cast<int>(std::chrono::milliseconds(kKeepaliveTimeout).count()));
  // No pings on a channel without calls: servers refuse them by default
  // ("too_many_pings"), and the core channels idle between ticks anyway. The
  // cache channel always has its event stream open.
  args->SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // gRPC sends at most two pings (default) until it sends data or headers
  // itself; an idle event stream sends nothing, so keepalive would stop
  // after the second ping. 0 lifts the limit.
  args->SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

}  // namespace channel
