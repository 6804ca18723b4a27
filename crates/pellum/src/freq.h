// Byte-pair ranks: how common each pair of adjacent bytes is, from the pair list built into the program. A
// pair's weight (its rarity) decides where the n-gram scheme cuts a line.
//
//   const pellum::BytePairRanks& ranks = pellum::byte_pair_ranks();   // built on first use, then shared
//   std::uint32_t w = pellum::pair_weight(ranks, 'r', 'e');             // 6: a very common pair
//   std::uint32_t u = pellum::pair_weight(ranks, 0xC3, 0xA9);          // 0xA9C30000: above every ASCII rank
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pellum {

// Pair code of two adjacent bytes: the first byte plus 256 times the second (their little-endian reading).
constexpr std::uint16_t pair_code(std::uint8_t first, std::uint8_t second) {
  return static_cast<std::uint16_t>(first | (second << 8));
}

// Rank of every pair code; a lower rank is a more common pair.
struct BytePairRanks {
  std::array<std::uint16_t, 65536> rank;
};

// Entries in the built-in pair list, and its stored size (16-bit little-endian codes back to back).
inline constexpr std::size_t kBytePairListEntries = 26500;
inline constexpr std::size_t kBytePairListBytes = 2 * kBytePairListEntries;

// The built-in pair list in its stored form, the commonest pair first.
std::span<const std::uint8_t> byte_pair_list();

// Builds the table from a pair list in stored form: listed codes get their index; the codes the list leaves
// out get the following ranks in code order, saturating at 65,535. A trailing odd byte is ignored.
std::unique_ptr<BytePairRanks> build_byte_pair_ranks(std::span<const std::uint8_t> stored_list);

// The table of the built-in list, built once per process on first use (safe when threads race to it) and
// read-only afterwards.
const BytePairRanks& byte_pair_ranks();

// The weight of a pair: its rank when both bytes are ASCII; otherwise its code shifted into the upper half,
// which outweighs every rank and orders such pairs by second byte, then first byte.
inline std::uint32_t pair_weight(const BytePairRanks& ranks, std::uint8_t first, std::uint8_t second) {
  const std::uint16_t code = pair_code(first, second);
  if (((first | second) & 0x80) != 0) return std::uint32_t{code} << 16;
  return ranks.rank[code];
}

}  // namespace pellum
