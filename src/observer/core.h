// An optional watcher of one core API endpoint, for telemetry: told of the
// end of every request that was sent, with how long it took, so that counts
// are taken where the requests are made without the driver knowing what is
// done with them. A module of its own, below both the core driver and the
// telemetry, so that neither includes the other.
//
// Thread-safety: called on gRPC's threads, many at once; implementations
// must be cheap and never block.
#ifndef TARN_OBSERVER_CORE_H_
#define TARN_OBSERVER_CORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace xray {

// The core API methods the driver calls, as indices (kMethods of them).
enum class Method {
  kAlterInbound,
  kAddInbound,
  kRemoveInbound,
  kGetStats,
  kQueryStats,
  kGetSysStats,
  kGetInboundUsers,
  kListInbounds,
};
inline constexpr int kMethods = 8;
// The method's name as the core's API spells it ("AlterInbound", ...).
std::string_view MethodName(Method method);

class Observer {
 public:
  virtual ~Observer() = default;
  // A request sent to the endpoint has ended with `code` (OK included)
  // `elapsed` after it was sent. Requests that failed before being sent
  // (client closed, too many waiting) are not reported.
  virtual void Ended(Method method, absl::StatusCode code,
                     std::chrono::steady_clock::duration elapsed) = 0;
};

// Makes the observer of the endpoint at `index` of endpoints.core, whose
// target is `endpoint`; may return null (not watched).
using ObserverFactory = std::function<std::shared_ptr<Observer>(
    size_t index, const std::string& endpoint)>;

}  // namespace xray

#endif  // TARN_OBSERVER_CORE_H_
