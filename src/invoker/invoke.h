// The start-up function: puts the agent's work on the lifecycle.
#ifndef TARN_INVOKER_INVOKE_H_
#define TARN_INVOKER_INVOKE_H_

#include <memory>

#include "api/api.h"
#include "invoker/lifecycle.h"

namespace invoker {

// Registers one hook pair. Start: Listen, LoadAccounts, UpdateMetrics on a
// detached thread of its own, ReceiveEvents; it never fails. Stop: Close,
// whose error is the hook's. Neither looks at its deadline.
void Invoke(Lifecycle& lifecycle, std::shared_ptr<api::API> agent);

}  // namespace invoker

#endif  // TARN_INVOKER_INVOKE_H_
