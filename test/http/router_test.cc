#include "http/router.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace http {
namespace {

// Each path answered by the router: the status, and which route ran.
TEST(RouterTest, ExactPathsOnly) {
  std::string ran;
  auto route = [&ran](std::string name) -> Handler {
    return [&ran, name](const Request&, Respond respond) {
      ran = name;
      respond(Reply{});
    };
  };
  Handler router = Router({{"/auth", route("auth")}, {"/x", route("x")}});
  static const struct {
    const char* target;
    unsigned status;
    const char* ran;  // the route that ran, "" for none
  } cases[] = {
      {"/auth", 200, "auth"},   {"/auth?username=a", 200, "auth"},
      {"/a%75th", 200, "auth"}, {"http://host/x?q", 200, "x"},
      {"/auth/", 404, ""},      {"/", 404, ""},
      {"/AUTH", 404, ""},       {"/%zz", 400, ""},
  };
  for (const auto& c : cases) {
    ran.clear();
    std::optional<Reply> reply;
    router(Request{"POST", c.target}, [&reply](Reply r) { reply = r; });
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(ran, c.ran) << c.target;
  }
}

}  // namespace
}  // namespace http
