// Running the process: start, wait for a stop signal, stop.
#ifndef TARN_INVOKER_RUN_H_
#define TARN_INVOKER_RUN_H_

#include <memory>
#include <string>

#include "invoker/lifecycle.h"
#include "logger/event.h"
#include "notify/notify.h"

namespace invoker {

// Where stop signals come from. Abstract so that tests can deliver one.
class StopSignals {
 public:
  virtual ~StopSignals() = default;
  // From now on the stop signals are caught instead of ending the process.
  virtual void Catch() = 0;
  // Blocks until the first stop signal after Catch; returns its number.
  // Later signals are caught and ignored.
  virtual int Wait() = 0;
};

// SIGINT and SIGTERM of this process. Until Catch they keep their default
// action, so a signal before start has succeeded ends the process. Make it
// before any other thread starts: it blocks both signals for the threads
// started after it and takes them on a thread of its own, whichever thread
// the kernel picks. Only one may exist in a process.
std::unique_ptr<StopSignals> NewProcessStopSignals();

// "INTERRUPT" for SIGINT, "TERMINATED" for SIGTERM.
std::string SignalName(int signal);

// Starts the lifecycle, waits for a stop signal and stops it, writing the
// container's event lines and telling the service manager through
// `notifier`: "READY=1" once start has succeeded, "STOPPING=1" as soon as
// the stop signal is taken. A failed notification is only logged as an
// event. Returns the exit status: 0 after a clean stop, 1 when start or
// stop failed (no stop hook runs after a failed start).
int Run(Lifecycle& lifecycle, logger::EventLogger& events, StopSignals& signals,
        const notify::Notifier& notifier);

}  // namespace invoker

#endif  // TARN_INVOKER_RUN_H_
