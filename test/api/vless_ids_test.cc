/*
 * Walks one VlessIds through accounts that gain, change and lose ids on two cores, and checks
 * which accounts each new holder is paired with. In these steps a pair is two accounts on one core
 * whose ids differ in the third group alone, and it is named once, even if one of them leaves and
 * returns. Each step builds on those before it, so their order matters.
 */
#include "api/vless_ids.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace api {
namespace {

core::Key Account(char c) { return core::KeyOf(std::string(32, c)); }

// A sequence of what the cores hold, and the pairs named at each step.
TEST(VlessIdsTest, NamesEachPairOnOneCoreOnce) {
  const std::string id = "9f0b3a52-53c3-4b7e-a1f4-2a3c3c1d9e10";
  // Has ffff where `id` has 4b7e; `other` differs in the last digit instead and pairs with nobody.
  const std::string twin = "9f0b3a52-53c3-ffff-a1f4-2a3c3c1d9e10";
  const std::string other = "9f0b3a52-53c3-4b7e-a1f4-2a3c3c1d9e11";
  static const struct {
    const char* what;
    bool held;  // else gone
    size_t shard;
    char account;
    std::string id;
    std::vector<char> named;
  } steps[] = {
      {"a holds the id", true, 0, 'a', id, {}},
      {"b, on another core, holds its twin", true, 1, 'b', twin, {}},
      {"c holds the twin beside a", true, 0, 'c', twin, {'a'}},
      {"d holds the twin too", true, 0, 'd', twin, {'a'}},
      {"c is added again", true, 0, 'c', twin, {}},
      {"e holds a's very id", true, 0, 'e', id, {'c', 'd'}},
      {"f holds an id that differs elsewhere", true, 0, 'f', other, {}},
      {"a is gone", false, 0, 'a', "", {}},
      {"a comes back: its pairs were named", true, 0, 'a', id, {}},
      {"c changes to an id of its own", true, 0, 'c', "short", {}},
      {"g takes the twin: only d and a, e are there", true, 0, 'g', twin,
       {'a', 'e'}},
  };
  VlessIds ids;
  std::map<char, VlessIds::Place> places;  // as the provisioner keeps them
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<core::Key> named;
    VlessIds::Place& place = places[step.account];
    if (step.held) {
      // Equal ids make no pair: e, holding a's very id, gets c and d but not a.
      named = ids.Held(step.shard, Account(step.account), step.id, &place);
      EXPECT_EQ(place != 0, step.id != "short");
    } else {
      ids.Gone(Account(step.account), &place);
      EXPECT_EQ(place, 0u);
    }
    std::vector<core::Key> want;
    for (char c : step.named) want.push_back(Account(c));
    // The order of the named keys is not checked, so both sides are sorted.
    std::sort(named.begin(), named.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(named, want);
  }
  // c's short id is not kept: a core derives its UUID by SHA-1.
  EXPECT_EQ(ids.Size(), 6u);
}

}  // namespace
}  // namespace api
