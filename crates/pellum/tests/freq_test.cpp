/*
 * Checks the stored byte-pair list and the rank table built from it, then checks `pair_weight`.
 * `listed_codes` decodes the list into 16-bit codes with the first byte in the low half. The tests
 * then pin the counts, some ranks, and the rule that unlisted codes take the ranks after the list
 * in ascending code order. `build_byte_pair_ranks` is also run on an empty list and on a list that
 * repeats a code, to show how it saturates.
 */
#include "freq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace pellum {
namespace {

// The stored list is a flat run of byte pairs, and a trailing odd byte is dropped by `i + 1 <
// size`.
std::vector<std::uint16_t> listed_codes() {
  const auto stored = byte_pair_list();
  std::vector<std::uint16_t> codes;
  for (std::size_t i = 0; i + 1 < stored.size(); i += 2) codes.push_back(pair_code(stored[i], stored[i + 1]));
  return codes;
}

// Both bytes are ORed into the low byte, so a single test of bit 0x80 catches a high bit in either
// byte.
bool is_ascii(std::uint16_t code) { return ((code | code >> 8) & 0x80) == 0; }

TEST(BytePairList, StoredFormAndCounts) {
  ASSERT_EQ(byte_pair_list().size(), kBytePairListBytes);
  const auto codes = listed_codes();
  ASSERT_EQ(codes.size(), kBytePairListEntries);
  // Copying the codes into a set shrinks the count only if some code appears twice.
  EXPECT_EQ(std::set<std::uint16_t>(codes.begin(), codes.end()).size(), codes.size()) << "codes repeat";
  std::size_t ascii = 0, high = 0;
  for (std::uint16_t code : codes) {
    const unsigned first = code & 0xFF, second = code >> 8;
    (is_ascii(code) ? ascii : high) += 1;
    EXPECT_TRUE(first != 0 && second != 0) << "zero byte in code " << code;
    EXPECT_TRUE(first <= 0xF4 && second <= 0xF4) << "byte above 0xF4 in code " << code;
  }
  // The two counts add up to 26500, the number of listed entries and the first rank an unlisted
  // code gets.
  EXPECT_EQ(ascii, 10518u);
  EXPECT_EQ(high, 15982u);
}

TEST(BytePairList, PinnedRanks) {
  struct Case {
    const char* name;
    std::size_t rank;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"space space", 0, 0x2020},  {"line feed space", 1, 0x200A}, {"in", 2, 0x6E69},       {"er", 3, 0x7265},
      {"on", 4, 0x6E6F},           {"tab tab", 5, 0x0909},         {"re", 6, 0x6572},       {"e space", 7, 0x2065},
      {"comma space", 8, 0x202C},  {"semicolon line feed", 9, 0x0A3B}, {"te", 10, 0x6574}, {"at", 11, 0x7461},
      {"et", 20, pair_code('e', 't')},  {"tu", 127, pair_code('t', 'u')}, {"ur", 69, pair_code('u', 'r')},
      {"rn", 146, pair_code('r', 'n')}, {"n space", 33, pair_code('n', ' ')}, {"space 0", 109, pair_code(' ', '0')},
      {"0 semicolon", 474, pair_code('0', ';')},
  };
  const auto codes = listed_codes();
  const BytePairRanks& ranks = byte_pair_ranks();
  for (const Case& c : cases) {
    // Each pinned pair is checked twice, for its place in the stored list and for its value in the
    // rank table, so the two cannot drift apart.
    EXPECT_EQ(codes.at(c.rank), c.code) << c.name;
    EXPECT_EQ(ranks.rank[c.code], c.rank) << c.name;
  }
  // The café line is cut after "caf" only because "ca" is the commoner pair.
  EXPECT_LT(ranks.rank[pair_code('c', 'a')], ranks.rank[pair_code('a', 'f')]);
}

TEST(BytePairRanks, ListedCodesTakeTheirIndexAndTheRestFollowInCodeOrder) {
  const auto codes = listed_codes();
  const BytePairRanks& ranks = byte_pair_ranks();
  std::vector<bool> listed(65536, false);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    listed[codes[i]] = true;
    ASSERT_EQ(ranks.rank[codes[i]], i);
  }
  // Unlisted codes are ranked in ascending code order, starting right after the last listed index.
  std::uint32_t next = 26500;
  for (std::uint32_t code = 0; code < 65536; ++code) {
    if (!listed[code]) {
      ASSERT_EQ(ranks.rank[code], next++) << "code " << code;
    }
  }
  EXPECT_EQ(next, 65536u) << "the unlisted codes fill the ranks up to 65,535 exactly";
  EXPECT_EQ(ranks.rank[0x0000], 26500);
  EXPECT_EQ(ranks.rank[0xFFFF], 65535);
}

// Among the 95 × 95 pairs of printable characters, exactly two are missing from the list. Because
// 'J' sorts before 'j', their ranks are consecutive in code order.
TEST(BytePairRanks, OnlyJTildeAndjTildeOfThePrintablePairsAreUnlisted) {
  const BytePairRanks& ranks = byte_pair_ranks();
  std::vector<std::pair<std::uint16_t, std::uint16_t>> unlisted;
  for (unsigned first = 0x20; first <= 0x7E; ++first) {
    for (unsigned second = 0x20; second <= 0x7E; ++second) {
      const auto code = pair_code(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second));
      if (ranks.rank[code] >= kBytePairListEntries) unlisted.emplace_back(code, ranks.rank[code]);
    }
  }
  EXPECT_THAT(unlisted, testing::ElementsAre(testing::Pair(pair_code('J', '~'), 42237),
                                             testing::Pair(pair_code('j', '~'), 42238)));
}

// An empty list leaves every code ranked as itself, so 0x4142 gets rank 0x4142.
TEST(BytePairRanks, BuildFromOtherLists) {
  const std::vector<std::uint8_t> empty;
  auto plain = build_byte_pair_ranks(empty);
  EXPECT_EQ(plain->rank[0], 0);
  EXPECT_EQ(plain->rank[0x4142], 0x4142);
  EXPECT_EQ(plain->rank[0xFFFF], 0xFFFF);

  // A code listed twice keeps its later index and leaves one rank too few: the counter saturates.
  const std::vector<std::uint8_t> repeated = {'A', 'B', 'A', 'B', 'C'};  // the odd last byte is no entry
  // "AB" is listed twice, so it keeps index 1 and the unlisted ranks start at 2. The 65535
  // unlisted codes would then need ranks up to 65536, so the last one stops at 65535 and 0xFFFE
  // and 0xFFFF share it.
  auto ranks = build_byte_pair_ranks(repeated);
  EXPECT_EQ(ranks->rank[pair_code('A', 'B')], 1);
  EXPECT_EQ(ranks->rank[0x0000], 2);
  EXPECT_EQ(ranks->rank[0xFFFE], 65535);
  EXPECT_EQ(ranks->rank[0xFFFF], 65535);
}

// An ASCII pair weighs its rank. Any other pair weighs its code shifted left by 16, second byte on
// top: 'f' then 0xC3 gives 0xC3660000.
TEST(PairWeight, AsciiPairsWeighTheirRankOthersTheirCodeAboveEveryRank) {
  const BytePairRanks& ranks = byte_pair_ranks();
  struct Case {
    const char* name;
    std::uint8_t first, second;
    std::uint32_t weight;
  };
  const Case cases[] = {
      {"re", 'r', 'e', 6},
      {"0;", '0', ';', 474},
      {"zero bytes", 0, 0, 26500},
      {"DEL DEL", 0x7F, 0x7F, ranks.rank[0x7F7F]},
      {"f then C3", 'f', 0xC3, 0xC3660000},
      {"C3 A9", 0xC3, 0xA9, 0xA9C30000},
      {"lightest high pair", 0x80, 0x00, 0x00800000},
      {"FF FF", 0xFF, 0xFF, 0xFFFF0000},
  };
  for (const Case& c : cases) EXPECT_EQ(pair_weight(ranks, c.first, c.second), c.weight) << c.name;
  // The lightest high pair, 0x00800000, is still above the largest rank, 65535.
  EXPECT_GT(pair_weight(ranks, 0x80, 0x00), 65535u);
  // Two high pairs compare by second byte, then first.
  EXPECT_LT(pair_weight(ranks, 0xFF, 0x81), pair_weight(ranks, 0x80, 0x82));
}

}  // namespace
}  // namespace pellum
