// The Xray driver: one gRPC channel per core API endpoint, users spread over
// the endpoints by account hash.
#ifndef TARN_API_CORE_XRAY_API_H_
#define TARN_API_CORE_XRAY_API_H_

#include <memory>

#include "api/core/core.h"
#include "config/config.h"

namespace xray {

// Opens one plaintext channel per entry of config.Endpoints.Core, in order.
// A target that cannot be used, or an empty list, ends the process with a
// message on standard error and status 2.
std::unique_ptr<core::Core> New(const config::Config& config);

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_API_H_
