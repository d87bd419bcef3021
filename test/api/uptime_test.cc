/*
 * Feeds scripted answers of two cores to an Uptimes and checks the verdict on each: same,
 * restarted or unknown. Time is a steady_clock value moved by hand, so no case sleeps. The answers
 * of a case share one Uptimes, in order, because a verdict depends on what that core answered
 * before.
 */
#include "api/uptime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace api {
namespace {

using namespace std::chrono_literals;
using Verdict = Uptimes::Verdict;

// One answer of a case: after `wait`, core `core` answers `uptime` (or
// fails), the request having been sent `late` before.
struct Answer {
  size_t core = 0;
  uint32_t uptime = 0;
  std::chrono::seconds wait{0};
  // The request left at now - late, so the uptime may date from any moment since: 100, then 107
  // after 10 s with 3 s late, fits a core that ran on.
  std::chrono::seconds late{0};
  bool fails = false;
  Verdict expected = Verdict::kSame;
};

TEST(UptimesTest, TellsRestartsFromAnswers) {
  static const struct {
    const char* name;
    std::vector<Answer> answers;
  } cases[] = {
      {"a first answer", {{0, 100}}},
      {"a steady uptime", {{0, 100}, {0, 130, 30s}}},
      {"an uptime that went back",
       {{0, 100}, {1, 100}, {0, 0, 1s, 0s, false, Verdict::kRestarted},
        {1, 101}}},
      {"a restart that outran the last uptime",
       {{0, 10}, {0, 40, 60s, 0s, false, Verdict::kRestarted}}},
      {"a slow answer is no restart",
       {{0, 100}, {0, 107, 10s, 3s}, {0, 120, 10s}}},
      {"a failed answer is unknown, and what was known stays",
       {{0, 100},
        {0, 0, 1s, 0s, true, Verdict::kUnknown},
        {0, 5, 10s, 0s, false, Verdict::kRestarted}}},
      {"an answer overtaken by a later one is no restart",
       {{0, 100}, {0, 130, 30s}, {0, 115, 0s, 15s}, {0, 140, 10s}}},
      {"known again after a restart",
       {{0, 100}, {0, 3, 10s, 0s, false, Verdict::kRestarted}, {0, 13, 10s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point() + 1000h;
    Uptimes uptimes(2);
    for (const Answer& a : c.answers) {
      now += a.wait;
      const absl::StatusOr<uint32_t> uptime =
          a.fails ? absl::StatusOr<uint32_t>(absl::DeadlineExceededError("late"))
                  : a.uptime;
      // A larger uptime can still mean a restart: 10, then 40 after 60 s, where a core that ran on
      // would show about 70.
      EXPECT_EQ(uptimes.Answer(a.core, uptime, now - a.late, now), a.expected);
    }
  }
}

}  // namespace
}  // namespace api
