/*
 * Chooses once, from the configuration, whether container events reach the structured logger or
 * are dropped, so callers can log events without testing the debug setting themselves.
 */
#include "logger/event.h"

#include <utility>

namespace logger {
namespace {

class Discard : public EventLogger {
 public:
  void LogEvent(const Event&) override {}
};

class Forward : public EventLogger {
 public:
  explicit Forward(std::shared_ptr<Logger> logger)
      : logger_(std::move(logger)) {}

  void LogEvent(const Event& event) override {
    // The location is that of this call, so event lines name this file as their caller, not the
    // place where the event arose.
    logger_->LogFields(event.failure ? Level::kError : Level::kInfo,
                       event.message, event.fields,
                       std::source_location::current());
  }

 private:
  const std::shared_ptr<Logger> logger_;
};

}  // namespace

std::unique_ptr<EventLogger> NewEventLogger(const Config& config,
                                            std::shared_ptr<Logger> logger) {
  if (!config.Debug) return std::make_unique<Discard>();
  return std::make_unique<Forward>(std::move(logger));
}

}  // namespace logger
