#include "check/check.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"
#include "api/core/xray/tags.h"
#include "config/validate.h"

namespace check {
namespace {

void Add(std::vector<std::string>* lines, const absl::Status& status) {
  if (!status.ok()) lines->emplace_back(status.message());
}

// The core driver's settings as its start would meet them: the tags it
// refuses, and the endpoints it opens, each as a channel that is made and
// dropped again (making one resolves nothing and connects nowhere).
void CheckCores(const config::Config& config, Report* report) {
  if (!xray::Selected(config)) {
    if (!config.Core.empty()) {
      report->warnings.push_back(absl::StrCat(
          "core: \"", config.Core,
          "\" is no known core driver; the node runs without one (\"xray\" "
          "drives the cores of endpoints.core)"));
    }
    return;
  }
  Add(&report->problems, xray::CheckDistinctTags(config.Inbounds));
  auto cores = xray::API::Dial(xray::SettingsOf(config));
  if (!cores.ok()) {
    report->problems.push_back(
        absl::StrCat("endpoints.core: ", cores.status().message()));
    return;
  }
  (void)(*cores)->Close();
}

void CheckMetering(const config::Config& config, Report* report) {
  if (auto interval = config::UpdateInterval(config); !interval.ok()) {
    report->problems.push_back(
        absl::StrCat("metrics.updateInterval: ", interval.status().message()));
  }
}

void CheckLinks(const config::Config& config, Report* report) {
  if (config.Cache.Address.empty()) {
    report->problems.push_back(
        "cache.address: empty; the cache service cannot be reached");
  }
  Add(&report->problems, config::ListenAddress(config));
}

}  // namespace

Report Check(const config::configuration& source, config::Lookup lookup) {
  Report report;
  absl::StatusOr<config::Config> config =
      config::Decode(source, std::move(lookup));
  if (!config.ok()) {
    report.problems.emplace_back(config.status().message());
    return report;
  }
  for (const absl::Status& problem : config::Problems(*config)) {
    Add(&report.problems, problem);
  }
  CheckLinks(*config, &report);
  CheckCores(*config, &report);
  CheckMetering(*config, &report);
  CheckFiles(*config, &report);
  return report;
}

}  // namespace check
