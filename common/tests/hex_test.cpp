/*
 * Checks hex digit conversion both ways, numbers written without leading zeros, and bytes written
 * as fixed two-digit pairs.
 */
#include "hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace common {
namespace {

TEST(HexTest, DigitValues) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1}};
  // The ASCII neighbours of each digit range, NUL and a high byte all map to -1.
  for (const auto& c : cases) EXPECT_EQ(hex_value(c.c), c.value) << int(c.c);
}

TEST(HexTest, DigitsOfTheLowFourBits) {
  const std::string_view lower = "0123456789abcdef";
  const std::string_view upper = "0123456789ABCDEF";
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(lower_hex_digit(v), lower[v]) << v;
    EXPECT_EQ(upper_hex_digit(v), upper[v]) << v;
    EXPECT_EQ(hex_value(lower_hex_digit(v)), static_cast<int>(v)) << v;
    EXPECT_EQ(hex_value(upper_hex_digit(v)), static_cast<int>(v)) << v;
  }
  // Only the low four bits count: 0x3C & 0xF is 12, written c or C.
  EXPECT_EQ(lower_hex_digit(0x3C), 'c');
  EXPECT_EQ(upper_hex_digit(0x3C), 'C');
}

TEST(HexTest, NumbersWithoutLeadingZeros) {
  const struct {
    const char* name;
    std::uint64_t value;
    const char* text;
  } cases[] = {
      {"zero", 0, "0"},
      {"one digit", 0xf, "f"},
      {"ipv6 group", 0x0db8, "db8"},
      {"round", 0x100, "100"},
      {"largest", 0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"},
  };
  // Zero still prints one digit; the largest value prints all sixteen.
  for (const auto& c : cases) EXPECT_EQ(to_hex_number(c.value), c.text) << c.name;
}

TEST(HexTest, BytesAreTwoLowerCaseDigitsEach) {
  const std::array<std::uint8_t, 4> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  // An empty span gives empty text.
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>()), "");
}

}  // namespace
}  // namespace common
