#include "main/wiring.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "cache/client/client.h"
#include "config/config.h"
#include "invoker/invoke.h"
#include "invoker/lifecycle.h"
#include "invoker/run.h"
#include "logger/event.h"
#include "logger/logger.h"
#include "main/grpc_log.h"
#include "notify/notify.h"
#include "telemetry/telemetry.h"

namespace tarn {
namespace {

using logger::Event;
using logger::Field;

constexpr std::chrono::seconds kStartTimeout{15};
constexpr std::chrono::seconds kStopTimeout{15};

// Every constructor of the process, with the module that provides it and
// the type it produces, in the order of registration.
struct Provided {
  const char* constructor;
  const char* module;  // null for the lifecycle's own
  const char* type;
  int line;  // where it is registered
};
constexpr Provided kProvided[] = {
    {"logger::NewLogger", "LOGGER", "std::shared_ptr<logger::Logger>",
     __LINE__},
    {"config::NewConfig", "CONFIG", "config::Config", __LINE__},
    {"tarn::ConfigSource", "CONFIG", "config::configuration", __LINE__},
    {"tarn::CacheConfig", "CONFIG", "client::Config", __LINE__},
    {"tarn::LoggerConfig", "CONFIG", "logger::Config", __LINE__},
    {"client::New", "CACHE", "std::shared_ptr<client::Client>", __LINE__},
    {"api::New", "API", "std::shared_ptr<api::API>", __LINE__},
    {"invoker::Lifecycle", nullptr, "invoker::Lifecycle", __LINE__},
};

// Holds event lines back until the event logger exists, then hands them
// over in their order.
class Events {
 public:
  void Log(Event event) {
    if (logger_) {
      logger_->LogEvent(event);
    } else {
      pending_.push_back(std::move(event));
    }
  }

  void Attach(std::shared_ptr<logger::EventLogger> logger) {
    logger_ = std::move(logger);
    for (const Event& event : pending_) logger_->LogEvent(event);
    pending_.clear();
  }

 private:
  std::shared_ptr<logger::EventLogger> logger_;
  std::vector<Event> pending_;
};

Event ProvidedEvent(const Provided& provided) {
  Event event{"provided", {}};
  event.fields.emplace_back("constructor", provided.constructor);
  event.fields.emplace_back(
      "stacktrace",
      std::vector<std::string>{"tarn::Serve (main/wiring.cc:" +
                               std::to_string(provided.line) + ")"});
  if (provided.module != nullptr) {
    event.fields.emplace_back("module", provided.module);
  }
  event.fields.emplace_back("type", provided.type);
  return event;
}

// module: null for the lifecycle's own constructor, which has none.
Event RunEvent(const char* name, const char* module) {
  Event event{"run", {Field("name", name), Field("kind", "provide")}};
  if (module != nullptr) event.fields.emplace_back("module", module);
  return event;
}

// The telemetry of the process, served on telemetry.listen when set: from
// before the start hook, so that probes see the start-up as not ready
// rather than as a refused connection. A failed bind is only logged, like
// the /auth listener's: metrics are never worth the node.
std::shared_ptr<telemetry::Telemetry> StartTelemetry(
    const config::Config& config, logger::Logger& log) {
  auto telemetry = std::make_shared<telemetry::Telemetry>();
  const std::string& address = config.Telemetry.Listen;
  if (address.empty()) return telemetry;
  if (absl::Status status = telemetry->Serve(address); !status.ok()) {
    log.Error("failed to start telemetry listener",
              {{"error", std::string(status.message())}});
  } else {
    log.Info(
        "[telemetry] serve metrics",
        {{"address", address}, {"port", std::to_string(telemetry->port())}});
  }
  return telemetry;
}

}  // namespace

int Serve() {
  // Before the first thread of any component starts, so all of them
  // leave the stop signals to it.
  const std::unique_ptr<invoker::StopSignals> signals =
      invoker::NewProcessStopSignals();
  Events events;
  for (const Provided& provided : kProvided) {
    events.Log(ProvidedEvent(provided));
  }

  // The event logger first, and what it needs.
  const config::Config source;  // empty: its Path is the command line's
  events.Log(RunEvent("tarn::ConfigSource", "CONFIG"));
  const config::Config config = config::NewConfig(source);
  events.Log(RunEvent("config::NewConfig", "CONFIG"));
  const logger::Config logger_config = config.Logger;
  events.Log(RunEvent("tarn::LoggerConfig", "CONFIG"));
  const std::shared_ptr<logger::Logger> log = logger::NewLogger(logger_config);
  events.Log(RunEvent("logger::NewLogger", "LOGGER"));
  // Before the first channel: gRPC's messages become lines of the log, so
  // standard error keeps only what the process itself puts there.
  RouteGrpcLog(log);
  const std::shared_ptr<logger::EventLogger> event_logger =
      logger::NewEventLogger(logger_config, log);
  events.Attach(event_logger);
  events.Log(Event{"event logger in use",
                   {Field("function", "logger::NewEventLogger")}});

  // Then the start-up function and its arguments, in order.
  events.Log(Event{"invoking", {Field("function", "invoker::Invoke")}});
  invoker::Lifecycle lifecycle(event_logger, kStartTimeout, kStopTimeout);
  events.Log(RunEvent("invoker::Lifecycle", nullptr));
  const std::shared_ptr<telemetry::Telemetry> telemetry =
      StartTelemetry(config, *log);
  const client::Config cache_config = config.Cache;
  events.Log(RunEvent("tarn::CacheConfig", "CONFIG"));
  std::shared_ptr<client::Client> cache =
      client::New(cache_config, log, telemetry->CacheObserver());
  events.Log(RunEvent("client::New", "CACHE"));
  telemetry->WatchEventStream([cache] { return cache->EventStreamUp(); });
  std::shared_ptr<api::API> agent =
      api::New(api::Params{.Cache = std::move(cache),
                           .Config = config,
                           .Logger = log,
                           .Telemetry = telemetry});
  events.Log(RunEvent("api::New", "API"));
  invoker::Invoke(lifecycle, std::move(agent));
  const notify::Notifier notifier = notify::Notifier::FromEnvironment();
  // The pings begin with the start: a start that hangs past the service
  // manager's limit is its start timeout's business, not the watchdog's.
  std::optional<notify::Watchdog> watchdog;
  if (const auto interval = notify::WatchdogInterval();
      interval && notifier.enabled()) {
    watchdog.emplace(notifier, *interval);
  }
  return invoker::Run(lifecycle, *event_logger, *signals, notifier);
}

}  // namespace tarn
