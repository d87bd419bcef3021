/*
 * Replays scripted sequences of begins, ends, uptime answers, ticks and waits against a
 * Provisioned record, then checks what it holds about two hashes on two cores. Each case gets a
 * fresh record and a clock that the test moves by hand, so nothing really waits. What an uptime
 * answer or a tick returns is checked at that step; the states and the number of known entries are
 * checked once the steps are done.
 */
#include "api/provisioned.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace api {
namespace {

using namespace std::chrono_literals;
using State = Provisioned::State;

// One step of a case: an operation on the record, then what it should hold.
struct Step {
  // Decides which of the fields below are read; the rest keep their defaults.
  enum Kind { kBegin, kEnd, kUptime, kUptimeFails, kTick, kWait } kind;
  size_t core = 0;
  const char* hash = "a";
  State result = State::kUnknown;  // kEnd: the outcome
  uint32_t uptime = 0;             // kUptime
  std::chrono::seconds wait{0};    // kWait: the clock moves on
  // Not read for kUptimeFails: the loop expects true there in any case.
  bool forgot = false;             // kUptime, kTick: the expected answer
  std::chrono::seconds late{0};    // kUptime: sent this long before now
};

// The builders fill Step by position, so reordering its fields would change what they set.
Step Begin(const char* hash, size_t core = 0) {
  return {Step::kBegin, core, hash};
}
Step End(const char* hash, State result, size_t core = 0) {
  return {Step::kEnd, core, hash, result};
}
Step Uptime(size_t core, uint32_t seconds, bool forgot) {
  return {Step::kUptime, core, "", State::kUnknown, seconds, {}, forgot};
}
// An answer that took `late` to come.
Step LateUptime(size_t core, uint32_t seconds, std::chrono::seconds late,
                bool forgot) {
  Step step = Uptime(core, seconds, forgot);
  step.late = late;
  return step;
}
Step Wait(std::chrono::seconds by) {
  return {Step::kWait, 0, "", State::kUnknown, 0, by};
}

TEST(ProvisionedTest, Transitions) {
  constexpr State kUnknown = State::kUnknown, kPresent = State::kPresent,
                  kAbsent = State::kAbsent;
  static const struct {
    const char* name;
    // An uptime is judged by the start time it implies, not only by whether it fell. After an
    // uptime of 10, an answer of 40 a minute later is higher, yet the core began 40 seconds ago,
    // after the earlier answer, so it restarted. For the slow answer, 100 at second 0 puts the
    // start at -100; 107 at second 10, dated 3 seconds back, gives 7 - 107 = -100 again, and so
    // does 120 at second 20.
    std::vector<Step> steps;
    // Expected states of "a" on core 0 and "b" on core 1 at the end.
    State a, b;
  } cases[] = {
      {"unknown at start", {}, kUnknown, kUnknown},
      {"an addition that succeeds",
       {Begin("a"), End("a", kPresent)},
       kPresent,
       kUnknown},
      {"a removal that succeeds",
       {Begin("a"), End("a", kAbsent)},
       kAbsent,
       kUnknown},
      {"a failed step",
       {Begin("a"), End("a", kPresent), Begin("a"), End("a", kUnknown)},
       kUnknown,
       kUnknown},
      {"unknown while under way",
       {Begin("a"), End("a", kPresent), Begin("a")},
       kUnknown,
       kUnknown},
      {"overlapping operations leave it unknown",
       {Begin("a"), Begin("a"), End("a", kAbsent), End("a", kPresent)},
       kUnknown,
       kUnknown},
      {"known again after the overlap",
       {Begin("a"), Begin("a"), End("a", kAbsent), End("a", kPresent),
        Begin("a"), End("a", kPresent)},
       kPresent,
       kUnknown},
      {"an end without a begin changes nothing",
       {End("a", kPresent)},
       kUnknown,
       kUnknown},
      {"a steady uptime keeps the core",
       {Begin("a"), End("a", kPresent), Uptime(0, 100, false), Wait(30s),
        Uptime(0, 130, false)},
       kPresent,
       kUnknown},
      {"an uptime that went back forgets that core only",
       {Begin("a"), End("a", kPresent), Begin("b", 1), End("b", kAbsent, 1),
        Uptime(0, 100, false), Uptime(1, 100, false), Wait(1s),
        Uptime(0, 0, true), Uptime(1, 101, false)},
       kUnknown,
       kAbsent},
      {"a restart that outran the last uptime",
       {Uptime(0, 10, false), Begin("a"), End("a", kPresent), Wait(60s),
        Uptime(0, 40, true)},
       kUnknown,
       kUnknown},
      {"a failed uptime forgets the core",
       {Begin("a"),
        End("a", kPresent),
        {Step::kUptimeFails, 0, "", kUnknown, 0, {}, true}},
       kUnknown,
       kUnknown},
      {"an operation spanning a restart is not trusted",
       {Uptime(0, 50, false), Begin("a"), Uptime(0, 0, true),
        End("a", kPresent)},
       kUnknown,
       kUnknown},
      {"no full pass before the period",
       {Begin("a"), End("a", kPresent), Wait(59s), {Step::kTick}},
       kPresent,
       kUnknown},
      {"a full pass forgets everything",
       {Begin("a"),
        End("a", kPresent),
        Begin("b", 1),
        End("b", kAbsent, 1),
        Wait(60s),
        {Step::kTick, 0, "", kUnknown, 0, {}, true}},
       kUnknown,
       kUnknown},
      {"known again after a full pass",
       {Wait(60s),
        {Step::kTick, 0, "", kUnknown, 0, {}, true},
        Begin("a"),
        End("a", kPresent),
        Wait(30s),
        {Step::kTick}},
       kPresent,
       kUnknown},
      {"a slow answer is not a restart",
       {Begin("a"), End("a", kPresent), Uptime(0, 100, false), Wait(10s),
        LateUptime(0, 107, 3s, false), Wait(10s), Uptime(0, 120, false)},
       kPresent,
       kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting far from the clock's zero keeps now minus an uptime or a delay positive.
    auto now = std::chrono::steady_clock::time_point() + 1000h;
    // The lambda holds now by reference, so the record sees each kWait step at once. The 60s
    // period runs from construction or from the last full pass, and reaching it exactly is enough:
    // a tick after 59s forgets nothing, one after 60s forgets both cores, and one 30s after that
    // pass leaves the new entry alone.
    Provisioned record(2, 60s, [&now] { return now; });
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kBegin:
          record.Begin(step.core, step.hash);
          break;
        case Step::kEnd:
          record.End(step.core, step.hash, step.result);
          break;
        case Step::kUptime:
          EXPECT_EQ(record.Uptime(step.core, step.uptime, now - step.late),
                    step.forgot);
          break;
        case Step::kUptimeFails:
          EXPECT_TRUE(
              record.Uptime(step.core, absl::DeadlineExceededError("late")));
          break;
        case Step::kTick:
          EXPECT_EQ(record.StartTick(), step.forgot);
          break;
        case Step::kWait:
          // Time moves only here, so steps with no wait between them happen at the same instant.
          now += step.wait;
          break;
      }
    }
    EXPECT_EQ(record.Of(0, "a"), c.a);
    EXPECT_EQ(record.Of(1, "b"), c.b);
    // Present and absent both count as known. The sum is complete because the cases use no other
    // pair than "a" on core 0 and "b" on core 1; a case with a third would need it added here.
    EXPECT_EQ(record.Known(),
              (c.a != kUnknown ? 1u : 0u) + (c.b != kUnknown ? 1u : 0u));
  }
}

}  // namespace
}  // namespace api
