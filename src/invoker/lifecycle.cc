/*
 * Runs the registered hooks in order under a time limit and counts those that started, so that
 * stopping visits just those. Start and Stop each hand a sequence to RunWithDeadline, which runs
 * it on a detached thread and waits on an Outcome. Hooks and count live in Shared, which a
 * sequence holds by shared_ptr, so one left behind by a timeout still has valid state. Append must
 * come before Start, because the sequences read the hook list without a lock.
 */
#include "invoker/lifecycle.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "invoker/duration.h"

namespace invoker {
namespace {

using logger::Event;
using logger::Field;
using std::chrono::steady_clock;

absl::Status DeadlineExceeded() {
  return absl::DeadlineExceededError("context deadline exceeded");
}

// Result of one hook sequence, handed from its thread to the waiter.
struct Outcome {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done ABSL_GUARDED_BY(mu) = false;
  absl::Status status ABSL_GUARDED_BY(mu);
};

}  // namespace

struct Lifecycle::Shared {
  std::shared_ptr<logger::EventLogger> events;
  std::vector<Hook> hooks;  // appended to only before Start
  std::mutex mu;
  // Always a prefix of `hooks`, counting those without an OnStart too: when the third of four
  // fails, it stays 2 and Stop visits indexes 1 and 0.
  size_t started ABSL_GUARDED_BY(mu) = 0;  // hooks whose start succeeded

  // Runs one hook with its event lines; `phase` is "OnStart" or "OnStop".
  absl::Status RunHook(const std::string& phase, const HookFunc& func,
                       const std::string& callee, const std::string& caller,
                       Deadline deadline) {
    events->LogEvent(Event{phase + " hook executing",
                           {Field("callee", callee), Field("caller", caller)}});
    // Taken after the first event line, so that writing that line is not counted in the runtime.
    const auto begin = steady_clock::now();
    absl::Status status = func(deadline);
    if (status.ok()) {
      events->LogEvent(Event{
          phase + " hook executed",
          {Field("callee", callee), Field("caller", caller),
           Field("runtime", FormatDuration(steady_clock::now() - begin))}});
    } else {
      events->LogEvent(Event{phase + " hook failed",
                             {Field("callee", callee), Field("caller", caller),
                              Field("error", std::string(status.message()))},
                             true});
    }
    return status;
  }
};

Lifecycle::Lifecycle(std::shared_ptr<logger::EventLogger> events,
                     std::chrono::milliseconds start_timeout,
                     std::chrono::milliseconds stop_timeout)
    : shared_(std::make_shared<Shared>()),
      start_timeout_(start_timeout),
      stop_timeout_(stop_timeout) {
  shared_->events = std::move(events);
}

void Lifecycle::Append(Hook hook) { shared_->hooks.push_back(std::move(hook)); }

absl::Status Lifecycle::Start() {
  return RunWithDeadline(start_timeout_, [shared = shared_](Deadline deadline) {
    for (const Hook& hook : shared->hooks) {
      // Checked only between hooks: one that outlasts the deadline still finishes and is counted
      // if it succeeds, but the next does not begin.
      if (steady_clock::now() >= deadline) return DeadlineExceeded();
      if (hook.OnStart) {
        absl::Status status = shared->RunHook(
            "OnStart", hook.OnStart, hook.start_name, hook.caller, deadline);
        if (!status.ok()) return status;
      }
      std::lock_guard<std::mutex> lock(shared->mu);
      ++shared->started;
    }
    return absl::OkStatus();
  });
}

absl::Status Lifecycle::Stop() {
  return RunWithDeadline(stop_timeout_, [shared = shared_](Deadline deadline) {
    size_t started;
    {
      // Copied out so that the lock is not held while stop hooks run.
      std::lock_guard<std::mutex> lock(shared->mu);
      started = shared->started;
    }
    std::string errors;
    // The test comes before the decrement, so `i` is a valid index in the body and a count of zero
    // skips the loop without wrapping.
    for (size_t i = started; i-- > 0;) {
      // Returning here drops the errors joined so far; the deadline alone is reported.
      if (steady_clock::now() >= deadline) return DeadlineExceeded();
      const Hook& hook = shared->hooks[i];
      if (!hook.OnStop) continue;
      absl::Status status = shared->RunHook(
          "OnStop", hook.OnStop, hook.stop_name, hook.caller, deadline);
      if (!status.ok()) {
        if (!errors.empty()) errors += "; ";
        errors.append(status.message().data(), status.message().size());
      }
    }
    // Failures "a" and "b" give "a; b" under the unknown code; the hooks' own codes are not kept.
    return errors.empty() ? absl::OkStatus() : absl::UnknownError(errors);
  });
}

absl::Status Lifecycle::RunWithDeadline(std::chrono::milliseconds timeout,
                                        Sequence sequence) {
  // One deadline covers the whole sequence, not each hook. With a zero timeout it has passed at
  // once, so no hook runs.
  const Deadline deadline = steady_clock::now() + timeout;
  // Shared with the thread, which may store its result after the waiter has returned.
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, sequence = std::move(sequence), deadline] {
    absl::Status status = sequence(deadline);
    std::lock_guard<std::mutex> lock(outcome->mu);
    outcome->done = true;
    outcome->status = std::move(status);
    outcome->done_cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(outcome->mu);
  outcome->done_cv.wait_until(
      lock, deadline,
      [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return outcome->done; });
  // When the result and the deadline arrive together, the deadline wins.
  if (steady_clock::now() >= deadline) return DeadlineExceeded();
  return outcome->status;
}

}  // namespace invoker
