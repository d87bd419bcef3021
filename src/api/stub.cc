// Placeholder agent: every operation does nothing.
#include "api/api.h"

namespace api {
namespace {
class Idle : public API {
 public:
  void Listen() override {}
  void LoadAccounts() override {}
  void UpdateMetrics() override {}
  void ReceiveEvents() override {}
  absl::Status Close() override { return absl::OkStatus(); }
};
}  // namespace

std::shared_ptr<API> New(Params) { return std::make_shared<Idle>(); }
}  // namespace api
