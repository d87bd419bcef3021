// The configuration check: what an operator runs after editing the
// configuration, and the service manager before every start.
//
// It loads the configuration exactly as a start does, then looks at what can
// be looked at without the network: every setting the start refuses (all of
// them, not only the first), the metering interval, the core driver's
// targets and inbound tags, the listeners' addresses, the state file and the
// OpenVPN status file. Nothing is started, bound or dialled, and nothing is
// written. Files are seen with the rights of the user who runs the check:
// run it as the service's user.
#ifndef TARN_CHECK_CHECK_H_
#define TARN_CHECK_CHECK_H_

#include <string>
#include <vector>

#include "config/config.h"

namespace check {

struct Report {
  // Each one line or more, naming the key it concerns first
  // ("metrics.updateInterval: ..."); a configuration that cannot be loaded
  // at all gives the loader's error alone.
  std::vector<std::string> problems;
  // What a running agent works around but the operator may not have
  // meant, in the same form: a status file not written yet or not readable
  // by tarn, a core nobody drives.
  std::vector<std::string> warnings;

  bool ok() const { return problems.empty(); }
};

// Checks the configuration of `source`, variables expanded through `lookup`
// (the process environment when null). Thread-compatible; keeps no state.
Report Check(const config::configuration& source, config::Lookup lookup = {});

// The checks of the files a loaded record names: metrics.stateFile and
// openvpn.status. Part of Check.
void CheckFiles(const config::Config& config, Report* report);

}  // namespace check

#endif  // TARN_CHECK_CHECK_H_
