/*
 * Drives the process from start to exit status: it starts the lifecycle, blocks until a stop
 * signal arrives, then runs the stop hooks. Each step is reported as an event line, and the
 * service manager is told when the process is ready and when it is stopping. A failed start
 * returns before signals are caught or any notification is sent.
 */
#include "invoker/run.h"

#include <signal.h>
#include <string.h>

#include <cctype>
#include <string>
#include <string_view>

namespace invoker {

using logger::Event;
using logger::Field;

namespace {

void Notify(const notify::Notifier& notifier, std::string_view message,
            logger::EventLogger& events) {
  if (absl::Status status = notifier.Send(message); !status.ok()) {
    events.LogEvent(Event{"notify failed",
                          {Field("error", std::string(status.message()))},
                          true});
  }
}

}  // namespace

std::string SignalName(int signal) {
  const char* description = strsignal(signal);
  std::string name = description != nullptr ? description : "";
  // The two expected signals get fixed words, because strsignal's text depends on the C library
  // and the locale. The loop below then turns "interrupt" into "INTERRUPT".
  if (signal == SIGINT) name = "interrupt";
  if (signal == SIGTERM) name = "terminated";
  for (char& c : name) c = static_cast<char>(std::toupper(c));
  return name;
}

int Run(Lifecycle& lifecycle, logger::EventLogger& events, StopSignals& signals,
        const notify::Notifier& notifier) {
  if (absl::Status status = lifecycle.Start(); !status.ok()) {
    events.LogEvent(Event{
        "start failed", {Field("error", std::string(status.message()))}, true});
    return 1;
  }
  signals.Catch();  // before "started", so that a watcher of the line may
                    // signal at once
  events.LogEvent(Event{"started", {}});
  Notify(notifier, "READY=1\nSTATUS=started", events);
  // The main thread stays here for the whole working life of the process.
  const int signal = signals.Wait();
  Notify(notifier, "STOPPING=1\nSTATUS=stopping", events);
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
