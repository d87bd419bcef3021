// The files a loaded record names, seen as the agent will see them.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "api/openvpn/api.h"
#include "api/openvpn/snapshot.h"
#include "check/check.h"
#include "config/file.h"
#include "state/database.h"
#include "state/state.h"

namespace check {
namespace {

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// metrics.stateFile: a file the start could not load makes the metering
// begin from nothing (pending traffic forgotten), and one it cannot write
// fails after every tick. The file is replaced through a temporary file
// beside it, so its folder must take new files whether the file exists or
// not.
// A state database, or a state file of the earlier formats (a start imports
// it). Anything else at the path a start moves aside and starts afresh
// beside: a warning, since the agent runs on, but the operator may have
// named the wrong file.
void CheckStateFile(const std::string& path, Report* report) {
  if (path.empty()) return;
  if (::access(path.c_str(), F_OK) == 0) {
    absl::StatusOr<state::State> database = state::ReadDatabase(path);
    if (!database.ok() && !state::Load(path).ok()) {
      report->warnings.push_back(absl::StrCat(
          "metrics.stateFile: ", path, " is no state database tarn can use (",
          database.status().message(),
          "); a start moves it aside and begins a new one"));
    }
  }
  const std::string folder = Folder(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const absl::Status error = config::SystemError("write into", folder, errno);
    report->problems.push_back(
        absl::StrCat("metrics.stateFile: ", error.message()));
  }
}

// openvpn.status: read once, as a tick reads it. What a start runs with
// regardless is only a warning, so that the check before a start never
// keeps the cores and /auth from running over it: a missing file (OpenVPN
// creates it when it starts, which may well be after tarn) and one tarn may
// not read (the OpenVPN unit may give tarn's group access only when it
// starts). A tick then meters the cores all the same, and once the file is
// readable its sessions' counters are billed from the start of each session.
// A file that keeps changing is being written, as it should be. What is at
// the path but can never be read (a folder, a pipe, a device, a file over
// the bound) is a problem.
void CheckStatusFile(const config::Config& config, Report* report) {
  const std::string path =
      config.OpenVPN.Status.value_or(openvpn::kDefaultStatusPath);
  if (path.empty()) return;  // accounting off
  absl::StatusOr<std::string> text = openvpn::ReadSnapshot(path);
  if (text.ok() || absl::IsUnavailable(text.status())) return;
  std::string line = absl::StrCat("openvpn.status: ", text.status().message());
  if (absl::IsNotFound(text.status()) ||
      absl::IsPermissionDenied(text.status())) {
    report->warnings.push_back(line +
                               " (OpenVPN traffic is not metered until tarn "
                               "can read it)");
  } else {
    report->problems.push_back(std::move(line));
  }
}

}  // namespace

void CheckFiles(const config::Config& config, Report* report) {
  CheckStateFile(config.Metrics.StateFile, report);
  CheckStatusFile(config, report);
}

}  // namespace check
