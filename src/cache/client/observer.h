// An optional watcher of the cache link, for telemetry: told of every call's
// end, so that counts are taken where the calls are made without the client
// knowing what is done with them.
//
// Thread-safety: called from any thread at once (gRPC's threads, the
// subscription thread, callers' threads); implementations must be cheap and
// never block.
#ifndef TARN_CACHE_CLIENT_OBSERVER_H_
#define TARN_CACHE_CLIENT_OBSERVER_H_

#include <string_view>

#include "absl/status/status.h"

namespace client {

// The service's methods, as indices (kMethods of them).
enum class Method { kGetAccount, kGetAccounts, kSetUsage, kSubscribe };
inline constexpr int kMethods = 4;
// The method's name as the service spells it ("GetAccount", ...).
std::string_view MethodName(Method method);

class Observer {
 public:
  virtual ~Observer() = default;
  // One call has ended with `code` (OK included); for Subscribe, one stream.
  // Calls refused before anything was sent (client closed, no channel) are
  // not reported.
  virtual void Ended(Method method, absl::StatusCode code) = 0;
  // The event stream is being opened again after an earlier one ended.
  virtual void Resubscribing() = 0;
};

}  // namespace client

#endif  // TARN_CACHE_CLIENT_OBSERVER_H_
