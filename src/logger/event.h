// The event logger of the component container: the lines that tell how the
// process is built, started and stopped.
//
// Thread-safety: LogEvent may be called from any thread.
#ifndef TARN_LOGGER_EVENT_H_
#define TARN_LOGGER_EVENT_H_

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace logger {

// One container event. It owns its texts, so that events which arise before
// the event logger exists can be held back and written later.
struct Event {
  std::string message;
  std::vector<Field> fields;
  bool failure = false;  // written at error level, else at info
};

class EventLogger {
 public:
  virtual ~EventLogger() = default;
  virtual void LogEvent(const Event& event) = 0;
};

// In debug mode: an event logger that writes every event through `logger`;
// otherwise one that discards them, failures included.
std::unique_ptr<EventLogger> NewEventLogger(const Config& config,
                                            std::shared_ptr<Logger> logger);

}  // namespace logger

#endif  // TARN_LOGGER_EVENT_H_
