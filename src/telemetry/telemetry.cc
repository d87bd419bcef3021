#include "telemetry/telemetry.h"

#include <utility>

#include "cache/client/outcome.h"
#include "telemetry/state.h"

namespace telemetry {
namespace {

// Prometheus durations are in seconds, with fractions: 250 ms becomes 0.25.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Wall-clock time for exported timestamps; durations use the steady clock, which clock adjustments
// do not move.
double Now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CacheWatch final : public client::Observer {
 public:
  explicit CacheWatch(std::shared_ptr<Telemetry::State> state)
      : state_(std::move(state)) {}
  void Ended(client::Method method, absl::StatusCode code) override {
    state_->cache_requests[static_cast<int>(method)]->Increment(code);
  }
  void Resubscribing() override { state_->reconnects->Increment(); }

 private:
  const std::shared_ptr<Telemetry::State> state_;
};

// One per core endpoint. It shares its CoreState with the list that Ready walks, so a code stored
// here shows in the next readiness check.
class CoreWatch final : public xray::Observer {
 public:
  CoreWatch(std::shared_ptr<Telemetry::State> state,
            std::shared_ptr<CoreState> core)
      : state_(std::move(state)), core_(std::move(core)) {}
  void Ended(xray::Method method, absl::StatusCode code,
             std::chrono::steady_clock::duration elapsed) override {
    const int m = static_cast<int>(method);
    core_->requests[m]->Increment(code);
    state_->core_duration[m]->Observe(Seconds(elapsed));
    // A cancelled request was ended by us (closing), not by the core.
    if (code != absl::StatusCode::kCancelled) {
      // Storing a cancellation would hide an outage: after UNAVAILABLE, a cancelled request would
      // make the core look as if it had answered. Such requests are still counted and timed above.
      // Relaxed is enough, since no other data is published along with the code.
      core_->last_code.store(static_cast<int>(code), std::memory_order_relaxed);
    }
  }

 private:
  const std::shared_ptr<Telemetry::State> state_;
  const std::shared_ptr<CoreState> core_;
};

// Ends a tick when its last holder lets it go.
struct Tick {
  explicit Tick(std::shared_ptr<Telemetry::State> state)
      : state(std::move(state)), started(std::chrono::steady_clock::now()) {}
  // A copy would record the same tick twice when both were destroyed.
  Tick(const Tick&) = delete;
  Tick& operator=(const Tick&) = delete;
  // Runs on whichever thread drops the last token. The `state` member is still alive here, so the
  // histogram is too.
  ~Tick() {
    state->tick_duration->Observe(
        Seconds(std::chrono::steady_clock::now() - started));
  }

  const std::shared_ptr<Telemetry::State> state;
  const std::chrono::steady_clock::time_point started;
};

}  // namespace

Telemetry::Telemetry() : state_(std::make_shared<State>()) {}

// The handlers capture a raw `this`, so the server is shut down before any member goes. A
// destructor has no way to return the status, hence the discard.
Telemetry::~Telemetry() {
  if (server_) (void)server_->Shutdown(std::chrono::seconds(0));
}

std::shared_ptr<client::Observer> Telemetry::CacheObserver() {
  return std::make_shared<CacheWatch>(state_);
}

xray::ObserverFactory Telemetry::CoreObservers() {
  // Captures the shared state and not `this`, so the factory stays usable after Telemetry is gone.
  return [state = state_](
             size_t index,
             const std::string& endpoint) -> std::shared_ptr<xray::Observer> {
    auto core = std::make_shared<CoreState>();
    core->target = endpoint;
    core->up = &state->core_up->Add({{"core", endpoint}});
    // Starts at 1 to agree with Ready, which treats a core without a finished request as
    // answering.
    core->up->Set(1);
    for (int m = 0; m < xray::kMethods; ++m) {
      core->requests[m] = std::make_unique<CodeCounters>(
          state->core_requests,
          prometheus::Labels{{"core", endpoint},
                             {"method", std::string(xray::MethodName(
                                            static_cast<xray::Method>(m)))}});
    }
    {
      // Added to the list only once it is complete: from here on Ready may read the entry from
      // another thread, and it uses `up` without a null check.
      std::lock_guard lock(state->cores_mu);
      state->cores.push_back(core);
    }
    return std::make_shared<CoreWatch>(state, std::move(core));
  };
}

void Telemetry::WatchEventStream(std::function<bool()> up) {
  std::lock_guard lock(state_->mu);
  state_->stream_probe = std::move(up);
}

void Telemetry::WatchPending(std::function<Pending()> pending) {
  std::lock_guard lock(state_->mu);
  state_->pending_probe = std::move(pending);
}

void Telemetry::WatchSharedPorts(std::function<size_t()> accounts) {
  std::lock_guard lock(state_->mu);
  state_->shared_ports_probe = std::move(accounts);
}

void Telemetry::AuthListening(const absl::Status& status) {
  std::lock_guard lock(state_->mu);
  // A default absl::Status is OK, so without this flag the listener check would pass before any
  // bind had been tried.
  state_->listener_known = true;
  state_->listener = status;
}

void Telemetry::LoadFinished(bool fetched) {
  // Set before `load_finished`, the flag that Ready reads first. A false `fetched` clears nothing,
  // so a list already recorded by a tick still counts.
  if (fetched) state_->accounts_fetched = true;
  state_->load_finished = true;
}

void Telemetry::EventReceived(Event event) {
  state_->events[static_cast<int>(event)]->Increment();
}

void Telemetry::AccountsListed(size_t listed, size_t skipped) {
  // An empty list counts as fetched too: what matters is that the service answered.
  state_->accounts_fetched = true;
  state_->accounts->Set(static_cast<double>(listed));
  state_->skipped->Increment(static_cast<double>(skipped));
}

std::shared_ptr<void> Telemetry::TickStarted() {
  state_->ticks->Increment();
  state_->last_tick->Set(Now());
  // The shared pointer remembers how to destroy a Tick even as shared_ptr<void>, so the duration
  // is recorded when the last copy goes. A caller that ignores the result records a tick of almost
  // no length.
  return std::make_shared<Tick>(state_);
}

void Telemetry::UsageReported(Source source, const absl::Status& status,
                              double bytes) {
  const int s = static_cast<int>(source);
  state_->reports[s][status.ok()]->Increment();
  if (status.ok()) {
    state_->reported_bytes[s]->Increment(bytes);
  } else if (client::OutcomeUnknown(status)) {
    state_->unknown_outcomes[s]->Increment();
    state_->dropped_bytes[s]->Increment(bytes);
  }
}

void Telemetry::StateSaved(bool ok) { state_->state_saves[ok]->Increment(); }

void Telemetry::UsageDropped(Source source, double bytes) {
  state_->dropped_bytes[static_cast<int>(source)]->Increment(bytes);
}

void Telemetry::Enforced(Action action, bool ok) {
  state_->enforcement[static_cast<int>(action)][ok]->Increment();
}

void Telemetry::StatusRead(bool ok, size_t sessions, size_t unauthenticated) {
  state_->status_reads[ok]->Increment();
  // A failed reading leaves both gauges at the values of the last good one instead of dropping
  // them to zero.
  if (!ok) return;
  state_->sessions->Set(static_cast<double>(sessions));
  state_->unauthenticated->Set(static_cast<double>(unauthenticated));
}

void Telemetry::AuthAnswered(bool accepted, absl::StatusCode lookup,
                             std::chrono::steady_clock::duration elapsed) {
  int result = 0;  // accepted
  if (!accepted) {
    // An account that is absent or not allowed is a refusal; a lookup that
    // failed otherwise is an error of ours or of the service.
    const bool answered = lookup == absl::StatusCode::kOk ||
                          lookup == absl::StatusCode::kNotFound;
    // An account found but not allowed (kOk) or absent (kNotFound) gives 1, refused; a lookup that
    // ended in kUnavailable gives 2, error.
    result = answered ? 1 : 2;
  }
  state_->auth[result]->Increment();
  state_->auth_source[0]->Increment();
  state_->auth_duration->Observe(Seconds(elapsed));
}

void Telemetry::AuthAnsweredFromList(
    bool accepted, std::chrono::steady_clock::duration elapsed) {
  // There is no error case here: the answer comes from a list already held, so it is either
  // accepted or refused.
  state_->auth[accepted ? 0 : 1]->Increment();
  state_->auth_source[1]->Increment();
  state_->auth_duration->Observe(Seconds(elapsed));
}

}  // namespace telemetry
