// The metering loop's timing: ticks on a fixed grid start + k × interval,
// the first one interval after start. A tick that falls due while the loop
// is busy waits, at most one at a time; further ones are dropped.
#ifndef TARN_API_TICKER_H_
#define TARN_API_TICKER_H_

#include <chrono>

namespace api {

class Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // interval must be positive.
  Ticker(TimePoint start, std::chrono::nanoseconds interval)
      : start_(start), interval_(interval), next_(start + interval) {}

  // When the next tick falls due (it may already have passed: a waiting
  // tick, to be taken at once).
  TimePoint next() const { return next_; }

  // The loop took the tick at `now` (not before next()). Grid points passed
  // since then are dropped but the first after `now`, which fires while the
  // loop runs the tick and then waits.
  void Took(TimePoint now) {
    auto passed = (now - start_) / interval_;
    next_ = start_ + (passed + 1) * interval_;
  }

 private:
  TimePoint start_;
  std::chrono::nanoseconds interval_;
  TimePoint next_;
};

}  // namespace api

#endif  // TARN_API_TICKER_H_
