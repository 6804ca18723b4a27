// Hexadecimal digits: one digit and its value, bytes as lower-case hex text (object ids, commit ids, digests)
// and numbers without leading zeros (escapes, IPv6 groups, names), so that every id, escape and name the
// programs print or parse is spelt one way.
//
//   std::string text = common::to_hex(oid);            // "4b825dc6..." two digits a byte, lower case
//   std::string group = common::to_hex_number(0x0db8);  // "db8"
//   int value = common::hex_value('F');                 // 15; -1 for a character that is not a hex digit
//
// Plain functions over bytes rather than a type per id: the ids are fixed-size byte arrays already.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace common {

// The digit of the value's low four bits, in lower or in upper case: upper_hex_digit(0x3C) is 'C'.
char lower_hex_digit(unsigned value);
char upper_hex_digit(unsigned value);

// The value of a hex digit (either case), or -1.
int hex_value(char c);

// Two lower-case hex digits a byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The number in lower-case hex digits without leading zeros; "0" for zero.
std::string to_hex_number(std::uint64_t value);

}  // namespace common
