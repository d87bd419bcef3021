/*
 * Runs tables of raw query strings and request targets through the query code and compares the
 * decoded results. ParseQuery decodes a whole query for FirstValue to look in, while FirstValues
 * picks the wanted names straight from the raw text. Both query tables send each input down both
 * routes, so a difference between the two decoders shows up as a failure here. SplitTarget is
 * checked apart, for its decoded path and its still encoded query.
 */
#include "http/query.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace http {
namespace {

TEST(ParseQueryTest, Table) {
  static const struct {
    const char* raw;
    const char* username;  // first value
    const char* password;
    // Distinct names, not pairs: two `username` pairs count 1. A pair with a bad escape or a `;`
    // is dropped whole, so `username=%zz&password=p` also counts 1.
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
    // FirstValue gives "" both for a missing name and for an empty value. The count tells them
    // apart: `username` alone counts 1, the empty query 0.
    EXPECT_EQ(values.size(), c.names) << c.raw;
    // The handlers' decoder reads the same values, decoding only these.
    std::vector<std::string> first =
        FirstValues(c.raw, {"username", "password"});
    EXPECT_EQ(first[0], c.username) << c.raw;
    EXPECT_EQ(first[1], c.password) << c.raw;
  }
}

// A pair that can't be decoded is passed over and the search goes on, so
// `username=%zz&username=%41` gives `A`. Names are compared after decoding and with case:
// `%75sername` matches, `USERNAME` doesn't.
TEST(FirstValuesTest, Table) {
  static const struct {
    const char* raw;
    const char* username;
    const char* password;
  } cases[] = {
      {"password=p&username=u", "u", "p"},
      {"username=u&username=v&password=p&password=q", "u", "p"},
      {"usernam=x&usernamee=y&username=u", "u", ""},
      {"user+name=x&username=u", "u", ""},
      {"username=%zz&username=%41", "A", ""},
      {"us%zzername=x&username=u", "u", ""},
      {"username=a;b&username=c", "c", ""},
      {"username&password=", "", ""},
      {"%75sername=%2B+", "+ ", ""},
      {"username=%", "", ""},
      {"username=%4", "", ""},
      {"USERNAME=u", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> first =
        FirstValues(c.raw, {"username", "password"});
    EXPECT_EQ(first[0], c.username) << c.raw;
    EXPECT_EQ(first[1], c.password) << c.raw;
    QueryValues all = ParseQuery(c.raw);
    EXPECT_EQ(first[0], FirstValue(all, "username")) << c.raw;
    EXPECT_EQ(first[1], FirstValue(all, "password")) << c.raw;
  }
}

// A query as long as the header limit allows, made of names that are never
// wanted, is scanned once: the cost grows with its length only.
TEST(FirstValuesTest, ManyNamesCostOnePass) {
  std::string raw;
  for (int i = 0; raw.size() < (16 << 10); ++i) {
    raw += "n" + std::to_string(i) + "=v&";
  }
  // The wanted names come last, so a scan can't stop early and has to pass every other name first.
  raw += "username=u&password=p";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    std::vector<std::string> first = FirstValues(raw, {"username", "password"});
    ASSERT_EQ(first[0], "u");
    ASSERT_EQ(first[1], "p");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // About 20 us a scan here; a generous bound even under the sanitizers.
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

// A `+` in the path stays a plus, though in a query it means a space. A target in absolute form
// loses its scheme and host, and a bad escape in the path refuses the whole target.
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
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->raw_query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace http
