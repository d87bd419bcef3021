#include "api/connections.h"

#include "gtest/gtest.h"

namespace api {
namespace {

TEST(ConnectionBoundTest, FromTheDescriptorLimit) {
  static const struct {
    uint64_t limit;
    size_t bound;
  } cases[] = {
      {1024, 896},     // the usual soft limit: 128 kept back
      {256, 128},      // half of a small limit
      {100, 50},       // never more than half kept back
      {1, 1},          // at least one connection
      {524288, 4096},  // systemd's usual hard limit: capped
      {4096 + 128, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionBoundFor(c.limit), c.bound) << c.limit;
  }
  EXPECT_EQ(ConnectionBound(500), 500u);  // maxConnections wins
  EXPECT_GE(ConnectionBound(0), 1u);
}

}  // namespace
}  // namespace api
