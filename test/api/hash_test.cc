#include "api/hash.h"

#include "gtest/gtest.h"

namespace api {
namespace {

TEST(AccountHashTest, Md5OfUsernameColonPassword) {
  // md5(":") and md5("user:pass"), lower-case hex.
  EXPECT_EQ(AccountHash("", ""), "853ae90f0351324bd73ea615e6487517");
  EXPECT_EQ(AccountHash("user", "pass"), "21a39285884a268d6458e3fdeb08beac");
  // The colon binds both halves: these name the same account.
  EXPECT_EQ(AccountHash("a:b", "c"), AccountHash("a", "b:c"));
  EXPECT_NE(AccountHash("User", "pass"), AccountHash("user", "pass"));
}

}  // namespace
}  // namespace api
