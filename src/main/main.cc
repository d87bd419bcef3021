// tarn: the node agent. Reads the command line, then hands the process to
// the lifecycle until it has stopped, or only checks the configuration.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "check/check.h"
#include "config/config.h"
#include "main/flags.h"
#include "main/wiring.h"
#include "memory/trim.h"

namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The soft descriptor limit is often far below the hard one (1,024): raise
// it so that the /auth connections, whose bound is derived from it, leave
// room for everything else. A failure keeps the soft limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The distribution's Abseil is built with its debug checks on, so every
// absl::Mutex (gRPC takes several per call) would record its lock order in
// one process-wide graph behind one global lock, and every mutex destroyed
// would be taken out of it again: about a tenth of the agent's CPU per
// /auth answer. Lock order is what the sanitizer builds are for.
void SkipMutexOrderChecks() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// -check: warnings and problems on standard error, one each, and the
// verdict in the exit status; "configuration ok" on standard output when
// there is no problem.
int CheckConfiguration(const std::string& path) {
  config::SetPath(path);
  const config::Config source;  // empty: its Path is the command line's
  const check::Report report = check::Check(source);
  for (const std::string& warning : report.warnings) {
    WriteStderr("warning: " + warning + "\n");
  }
  for (const std::string& problem : report.problems) {
    WriteStderr(problem + "\n");
  }
  if (!report.ok()) return 1;
  WriteStdout("configuration ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  memory::TuneHeap();
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0),
                                           argv + argc);
  const std::string program = argc > 0 ? argv[0] : "tarn";
  const tarn::Flags flags = tarn::ParseFlags(args);
  switch (flags.outcome) {
    case tarn::Flags::Outcome::kHelp:
      WriteStderr(tarn::Usage(program));
      return 0;
    case tarn::Flags::Outcome::kError:
      WriteStderr(flags.error + "\n" + tarn::Usage(program));
      return 2;
    case tarn::Flags::Outcome::kRun:
      break;
  }
  // A closed standard output shows as failed log writes, reported on
  // standard error, instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  SkipMutexOrderChecks();
  if (flags.check) std::_Exit(CheckConfiguration(flags.config));
  RaiseDescriptorLimit();
  config::SetPath(flags.config);
  // Background work of the agent is never joined: end without running
  // destructors under its feet.
  std::_Exit(tarn::Serve());
}
