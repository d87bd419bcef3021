/*
 * Tables for the two steps that turn a request target into login values: SplitTarget cuts it into
 * a path and a raw query, and ParseQuery decodes that query into named values. A bad escape in the
 * path refuses the whole target, while one in the query costs just its own pair. Each check prints
 * its input, so a failing row can be found.
 */
#include "api/query.h"

#include "gtest/gtest.h"

namespace api {
namespace {

TEST(ParseQueryTest, Table) {
  static const struct {
    const char* raw;
    const char* username;  // first value
    const char* password;
    // Distinct names kept: a repeated username counts once and a skipped pair not at all, but "=v"
    // counts under the empty name.
    size_t names;
  } cases[] = {
      {"username=a&password=b", "a", "b", 2},
      {"username=a+b&password=%20%2B", "a b", " +", 2},
      {"username=first&username=second", "first", "", 1},
      {"username=a;b&password=p", "", "p", 1},
      {"username=%zz&password=p", "", "p", 1},
      {"username=%4&password=p", "", "p", 1},
      {"username=%&password=p", "", "p", 1},
      {"user%6Eame=x", "x", "", 1},
      {"username", "", "", 1},
      {"username=a=b", "a=b", "", 1},
      {"&&username=a&", "a", "", 1},
      {"", "", "", 0},
      {"=v", "", "", 1},
  };
  for (const auto& c : cases) {
    QueryValues values = ParseQuery(c.raw);
    EXPECT_EQ(FirstValue(values, "username"), c.username) << c.raw;
    EXPECT_EQ(FirstValue(values, "password"), c.password) << c.raw;
    EXPECT_EQ(values.size(), c.names) << c.raw;
  }
}

TEST(SplitTargetTest, Table) {
  static const struct {
    const char* target;
    const char* path;  // nullptr: refused
    const char* query;
  } cases[] = {
      {"/auth?username=a", "/auth", "username=a"},
      {"/auth", "/auth", ""},
      {"/auth/", "/auth/", ""},
      {"/a%75th?x", "/auth", "x"},
      {"/a+b", "/a+b", ""},
      {"http://host:80/auth?q=1", "/auth", "q=1"},
      {"/%zz", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto target = SplitTarget(c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(target) << c.target;
      continue;
    }
    // Fatal, since the lines below dereference the target.
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->raw_query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace api
