// The process lifecycle: start hooks and stop hooks, each run under a
// deadline.
//
// The hooks run on a thread of their own while the calling thread waits for
// their result or the deadline, whichever comes first. A passed deadline
// ends only the wait: a hook still running is not interrupted and keeps its
// thread until the process ends, which is why the hook sequence shares
// nothing with the Lifecycle object but reference-counted state.
//
// Thread-safety: Append, Start and Stop are called from one thread (main).
#ifndef TARN_INVOKER_LIFECYCLE_H_
#define TARN_INVOKER_LIFECYCLE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "logger/event.h"

namespace invoker {

using Deadline = std::chrono::steady_clock::time_point;
using HookFunc = std::function<absl::Status(Deadline)>;

// One start/stop pair. The names are what the event lines show.
struct Hook {
  HookFunc OnStart;  // may be empty
  HookFunc OnStop;   // may be empty
  std::string start_name;
  std::string stop_name;
  std::string caller;  // the function that registered the pair
};

class Lifecycle {
 public:
  // `events` receives the hook event lines, from the hooks' threads.
  Lifecycle(std::shared_ptr<logger::EventLogger> events,
            std::chrono::milliseconds start_timeout,
            std::chrono::milliseconds stop_timeout);

  void Append(Hook hook);

  // Runs the start hooks in order. A hook error ends the sequence with that
  // error; a passed deadline with "context deadline exceeded".
  absl::Status Start();

  // Runs the stop hooks of the hooks that started, last first, each even
  // when an earlier one failed; the errors are joined into one.
  absl::Status Stop();

 private:
  struct Shared;
  using Sequence = std::function<absl::Status(Deadline)>;
  absl::Status RunWithDeadline(std::chrono::milliseconds timeout,
                               Sequence sequence);

  std::shared_ptr<Shared> shared_;
  const std::chrono::milliseconds start_timeout_;
  const std::chrono::milliseconds stop_timeout_;
};

}  // namespace invoker

#endif  // TARN_INVOKER_LIFECYCLE_H_
