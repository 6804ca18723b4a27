// Hexadecimal digits: the value of one digit, and bytes as lower-case hex text (object ids, commit ids,
// digests), so that every id the programs print or parse is spelt one way.
//
//   std::string text = common::to_hex(oid);            // "4b825dc6..." two digits a byte, lower case
//   int value = common::hex_value('F');                 // 15; -1 for a character that is not a hex digit
//
// Plain functions over bytes rather than a type per id: the ids are fixed-size byte arrays already.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace common {

// The value of a hex digit (either case), or -1.
int hex_value(char c);

// Two lower-case hex digits a byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace common
