/*
 * Checks reading and writing of hex digits against fixed tables and against each other.
 */
#include "text/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(HexTest, ReadsEachDigitOnce) {
  const struct {
    char c;
    int any;
    // -1 means refused: 'A' reads as 10 in the column before but -1 here. The rows '/', ':', '@'
    // and '`' are ASCII neighbours of the digit and letter ranges and catch bounds that are off by
    // one.
    int lower;
  } cases[] = {
      {'0', 0, 0},   {'9', 9, 9},    {'a', 10, 10},    {'f', 15, 15},
      {'A', 10, -1}, {'F', 15, -1},  {'g', -1, -1},    {'G', -1, -1},
      {'/', -1, -1}, {':', -1, -1},  {'@', -1, -1},    {'`', -1, -1},
      {' ', -1, -1}, {'\0', -1, -1}, {'\xff', -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::HexValue(c.c), c.any) << int(c.c);
    EXPECT_EQ(text::LowerHexValue(c.c), c.lower) << int(c.c);
  }
}

TEST(HexTest, WritesWhatItReads) {
  for (int byte = 0; byte < 256; ++byte) {
    std::string lower, upper;
    text::AppendLowerHex(&lower, static_cast<uint8_t>(byte));
    text::AppendUpperHex(&upper, static_cast<uint8_t>(byte));
    // Fatal, because the lines below index both characters.
    ASSERT_EQ(lower.size(), 2u);
    ASSERT_EQ(upper.size(), 2u);
    // For byte 165 the text is "a5", and 10 * 16 + 5 gives 165 again.
    EXPECT_EQ(
        text::LowerHexValue(lower[0]) * 16 + text::LowerHexValue(lower[1]),
        byte);
    EXPECT_EQ(text::HexValue(upper[0]) * 16 + text::HexValue(upper[1]), byte);
  }
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(text::LowerHex(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(text::LowerHex(bytes, 0), "");
  std::string escape;
  text::AppendUpperHex(&escape, 0x1b);
  EXPECT_EQ(escape, "1B");
}

}  // namespace
