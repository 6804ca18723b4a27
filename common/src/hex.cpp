/*
 * Each digit function masks its argument to the low four bits before indexing a 16-character
 * table, so any unsigned value gives a digit; the byte and number encoders below both use the
 * lower-case table.
 */
#include "hex.h"

#include <algorithm>

namespace common {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

char lower_hex_digit(unsigned value) { return kLowerDigits[value & 0xF]; }
char upper_hex_digit(unsigned value) { return kUpperDigits[value & 0xF]; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(lower_hex_digit(b >> 4));
    out.push_back(lower_hex_digit(b));
  }
  return out;
}

std::string to_hex_number(std::uint64_t value) {
  std::string out;
  // The do-while writes one digit before testing, so zero still gives "0"; digits come out lowest
  // first and are reversed at the end, e.g. 0xdb8 yields '8', 'b', 'd' and then "db8".
  do {
    out.push_back(lower_hex_digit(static_cast<unsigned>(value)));
    value >>= 4;
  } while (value != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace common
