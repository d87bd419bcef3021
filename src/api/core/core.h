// The agent's view of the proxy cores.
//
// Thread-safety: every method may be called from any thread at once, also
// for the same account; implementations keep no per-call state.
#ifndef TARN_API_CORE_CORE_H_
#define TARN_API_CORE_CORE_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "service.pb.h"

namespace core {

// Abstract so that the agent can run without a core driver and be tested
// against a double.
class Core {
 public:
  virtual ~Core() = default;

  // Makes the account's user present on its core for every configured
  // protocol; returns the error of the last step that ran.
  virtual absl::Status AddUser(const proto::Account& account) = 0;
  // Releases every endpoint connection; returns the last one's result.
  virtual absl::Status Close() = 0;
  // The user's bytes (uplink plus downlink) since the previous call for the
  // hash. Never fails: what cannot be read counts as 0.
  virtual int64_t GetStats(const std::string& hash) = 0;
  // Removes the user from every configured protocol on its core.
  virtual absl::Status RemoveUser(const std::string& hash) = 0;
};

}  // namespace core

#endif  // TARN_API_CORE_CORE_H_
