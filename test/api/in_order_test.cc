#include "api/in_order.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace api {
namespace {

// Ends handed in from many threads, in any order, run in ticket order, each
// once, and lanes do not wait for one another.
TEST(InOrderTest, EndsRunInTicketOrderWhateverOrderTheyComeIn) {
  constexpr int kTickets = 200;
  InOrder order(2);
  std::vector<uint64_t> tickets;
  for (int i = 0; i < kTickets; ++i) tickets.push_back(order.Take(0));
  EXPECT_EQ(order.Next(0), kTickets);
  EXPECT_EQ(order.Next(1), 0u);

  // Lane 1's first end runs at once although lane 0 has none run yet.
  bool other_lane = false;
  order.Run(1, order.Take(1), [&] { other_lane = true; });
  EXPECT_TRUE(other_lane);

  std::reverse(tickets.begin(), tickets.end());
  std::mutex mu;
  std::vector<uint64_t> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < tickets.size(); i += 4) {
        const uint64_t ticket = tickets[i];
        order.Run(0, ticket, [&, ticket] {
          std::lock_guard lock(mu);
          ran.push_back(ticket);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(ran.size(), static_cast<size_t>(kTickets));
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i);
}

// An end handed in while an earlier one runs (from inside it, here) waits
// for it and then runs on the same thread.
TEST(InOrderTest, AnEndHandedInWhileOneRunsFollowsIt) {
  InOrder order(1);
  const uint64_t first = order.Take(0);
  const uint64_t second = order.Take(0);
  std::vector<int> ran;
  order.Run(0, first, [&] {
    order.Run(0, second, [&] { ran.push_back(2); });
    ran.push_back(1);
  });
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace api
