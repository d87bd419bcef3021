// Billing by difference from the counters last read: what each reading
// bills, and what a restart of the core or of tarn changes.
#include "api/counts.h"

#include "gtest/gtest.h"

namespace api {
namespace {

const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";

core::Traffic Of(std::initializer_list<std::pair<std::string, int64_t>> users) {
  core::Traffic traffic;
  for (const auto& [hash, bytes] : users) traffic[core::KeyOf(hash)] = bytes;
  return traffic;
}

TEST(LastCountsTest, EachReadingBillsWhatTheCountersGainedSinceTheLast) {
  LastCounts counts({"core-0", "core-1"});
  bool first = false;
  // Not known yet: the starting point, nothing billed.
  EXPECT_TRUE(counts.Difference(0, Of({{kA, 500}}), &first).empty());
  EXPECT_TRUE(first);
  static const struct {
    const char* name;
    core::Traffic now;
    core::Traffic billed;
  } readings[] = {
      {"grown, and a new user from zero", Of({{kA, 800}, {kB, 40}}),
       Of({{kA, 300}, {kB, 40}})},
      {"unchanged: nothing", Of({{kA, 800}, {kB, 40}}), {}},
      {"below the last value: counted from zero", Of({{kA, 100}, {kB, 90}}),
       Of({{kA, 100}, {kB, 50}})},
      {"a counter gone, then back from zero", Of({{kB, 90}}), {}},
      {"back", Of({{kA, 7}, {kB, 90}}), Of({{kA, 7}})},
  };
  for (const auto& r : readings) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(counts.Difference(0, r.now, &first), r.billed);
    EXPECT_FALSE(first);
  }
  // The other core is apart; a restarted core's counters are all new.
  EXPECT_TRUE(counts.Difference(1, Of({{kA, 10}}), &first).empty());
  counts.Restarted(1);
  EXPECT_EQ(counts.Difference(1, Of({{kA, 10}}), &first), Of({{kA, 10}}));
}

// Kept across a restart of tarn by core name: a core whose name is not in
// the file starts from its first reading.
TEST(LastCountsTest, KeptValuesComeBackByCoreName) {
  LastCounts before({"a:1", "b:2"});
  bool first = false;
  before.Difference(0, Of({{kA, 500}}), &first);
  before.Difference(1, Of({{kB, 70}}), &first);
  const std::vector<state::CoreCounters> kept = before.Export();
  ASSERT_EQ(kept.size(), 2u);

  LastCounts after({"b:2", "c:3"});  // a:1 left, c:3 came
  after.Import(kept);
  EXPECT_EQ(after.Difference(0, Of({{kB, 75}}), &first), Of({{kB, 5}}));
  EXPECT_FALSE(first);
  EXPECT_TRUE(after.Difference(1, Of({{kA, 600}}), &first).empty());
  EXPECT_TRUE(first);
}

}  // namespace
}  // namespace api
