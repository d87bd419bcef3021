#include "api/ticker.h"

#include "gtest/gtest.h"

namespace api {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsTheGridAndDropsMissedTicks) {
  const Ticker::TimePoint t0{};
  static const struct {
    std::chrono::milliseconds took_at;  // when the loop took the tick
    std::chrono::milliseconds next;     // the tick after it
  } steps[] = {
      {100ms, 200ms},  // on time
      {230ms, 300ms},  // late wake-up: the grid stays
      {300ms, 400ms},
      {400ms, 500ms},
      // That tick ran until 750 ms: 500, 600 and 700 fell due meanwhile;
      // the first waited and is taken at once, the others are dropped.
      {750ms, 800ms},
      {800ms, 900ms},
  };
  Ticker ticker(t0, 100ms);
  EXPECT_EQ(ticker.next(), t0 + 100ms);
  for (const auto& s : steps) {
    ticker.Took(t0 + s.took_at);
    EXPECT_EQ(ticker.next(), t0 + s.next) << s.took_at.count();
  }
}

}  // namespace
}  // namespace api
