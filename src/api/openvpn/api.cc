#include "api/openvpn/api.h"

#include <utility>

namespace openvpn {

API::API(const config::Config& config, std::string path,
         SnapshotOptions snapshot)
    : config_(config), path_(std::move(path)), snapshot_(std::move(snapshot)) {}

absl::StatusOr<Usage> API::GetStats() {
  if (path_.empty()) return Usage{};
  // Only a text both passes agreed on reaches the store, so a torn read can
  // neither drop a live session nor count one twice.
  absl::StatusOr<std::string> status = ReadSnapshot(path_, snapshot_);
  if (!status.ok()) return status.status();
  return stats_.Account(*status);
}

std::unique_ptr<API> New(const config::Config& config, std::string path) {
  return std::make_unique<API>(config, std::move(path));
}

}  // namespace openvpn
