#include "invoker/run.h"

#include <signal.h>
#include <string.h>

#include <cctype>
#include <string>

namespace invoker {

using logger::Event;
using logger::Field;

std::string SignalName(int signal) {
  const char* description = strsignal(signal);
  std::string name = description != nullptr ? description : "";
  if (signal == SIGINT) name = "interrupt";
  if (signal == SIGTERM) name = "terminated";
  for (char& c : name) c = static_cast<char>(std::toupper(c));
  return name;
}

int Run(Lifecycle& lifecycle, logger::EventLogger& events,
        StopSignals& signals) {
  if (absl::Status status = lifecycle.Start(); !status.ok()) {
    events.LogEvent(Event{
        "start failed", {Field("error", std::string(status.message()))}, true});
    return 1;
  }
  signals.Catch();  // before "started", so that a watcher of the line may
                    // signal at once
  events.LogEvent(Event{"started", {}});
  const int signal = signals.Wait();
  events.LogEvent(
      Event{"received signal", {Field("signal", SignalName(signal))}});
  if (absl::Status status = lifecycle.Stop(); !status.ok()) {
    events.LogEvent(Event{
        "stop failed", {Field("error", std::string(status.message()))}, true});
    return 1;
  }
  return 0;
}

}  // namespace invoker
