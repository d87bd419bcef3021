// The uuid rule against a small copy of the core's own id parser.
#include "api/core/xray/messages.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace xray {
namespace {

enum class Core { kAccepts, kRefuses, kPanics, kOther };

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// How a 1.8 core reads an id of 32 to 36 characters: five groups of 8, 4,
// 4, 4 and 12 hex digits, one "-" skipped before each if there is one; it
// slices past the end of the text (a panic) when a group does not fit, and
// its hex decoder refuses a group with another character.
Core Reference(std::string_view id) {
  if (id.size() < 32 || id.size() > 36) return Core::kOther;
  size_t at = 0;
  for (size_t digits : {8, 4, 4, 4, 12}) {
    if (at < id.size() && id[at] == '-') ++at;
    if (at + digits > id.size()) return Core::kPanics;
    for (size_t i = at; i < at + digits; ++i) {
      // The first bad group ends the parse: a later group that would run
      // out of text is never reached.
      if (!Hex(id[i])) return Core::kRefuses;
    }
    at += digits;
  }
  return Core::kAccepts;
}

// Sent exactly when the core would accept it: never what panics, and the
// refused ones are not worth a request.
void Check(const std::string& id) {
  Core core = Reference(id);
  if (core == Core::kOther) {
    EXPECT_TRUE(SafeUserId(id)) << id;
    return;
  }
  EXPECT_EQ(SafeUserId(id), core == Core::kAccepts) << id;
}

TEST(SafeUserIdTest, BoundaryCases) {
  static const struct {
    const char* id;
    Core core;
  } cases[] = {
      {"a6a7e9c8-1b2c-4d3e-8f90-123456789abc", Core::kAccepts},
      {"A6A7E9C8-1B2C-4D3E-8F90-123456789ABC", Core::kAccepts},
      {"a6a7e9c81b2c4d3e8f90123456789abc", Core::kAccepts},
      {"12345678-123412341234-1234567890ab", Core::kAccepts},
      {"1234567812341234123412345678901234", Core::kAccepts},
      {"a6a7e9c8-1b2c-4d3e-8f90123456789abcd", Core::kAccepts},
      {"a6a7e9c81b2c4d3e8f90123456789abc----", Core::kAccepts},
      {"-a6a7e9c81b2c4d3e8f90123456789abc", Core::kAccepts},
      {"12345678-1234-1234-1234-12345678", Core::kPanics},
      {"12345678-1234-1234-1234-12345678901", Core::kPanics},
      {"12345678--1234-1234-1234-1234567890", Core::kRefuses},
      {"a6a7e9c8-1b2c-4d3e-8f90-123456789abz", Core::kRefuses},
      {"g6a7e9c8-1b2c-4d3e-8f90-123456789abc", Core::kRefuses},
      {"------------------------------------", Core::kRefuses},
      {"a6a7e9c8 1b2c 4d3e 8f90 123456789abc", Core::kRefuses},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Reference(c.id), c.core) << c.id;  // the reference itself
    Check(c.id);
  }
  EXPECT_TRUE(SafeUserId(""));  // the core's own "invalid UUID"
  EXPECT_TRUE(SafeUserId(std::string(31, 'x')));
  EXPECT_TRUE(SafeUserId(std::string(37, 'x')));
}

// Every way of putting up to four dashes into 32 hex digits, at every
// length from 32 to 36, and the same with one digit made bad.
TEST(SafeUserIdTest, EveryDashPlacement) {
  const std::string digits = "0123456789abcdefABCDEF0123456789";
  // Dashes go before digit positions 0..32 (32: after the last digit);
  // up to four of them, so the id stays within 36 characters.
  size_t checked = 0;
  auto build = [&](const std::vector<int>& at, int bad) {
    std::string id;
    for (int i = 0; i <= 32; ++i) {
      for (int slot : at) {
        if (slot == i) id += '-';
      }
      if (i < 32) id += i == bad ? 'x' : digits[i];
    }
    return id;
  };
  for (int a = -1; a <= 32; ++a) {
    for (int b = a; b <= 32; ++b) {
      for (int c = b; c <= 32; ++c) {
        for (int d = c; d <= 32; ++d) {
          std::vector<int> at;
          for (int slot : {a, b, c, d}) {
            if (slot >= 0) at.push_back(slot);
          }
          Check(build(at, -1));
          Check(build(at, (a + b + c + d + 64) % 32));
          checked += 2;
        }
      }
    }
  }
  EXPECT_GT(checked, 100000u);
}

}  // namespace
}  // namespace xray
