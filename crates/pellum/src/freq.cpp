#include "freq.h"

namespace pellum {

namespace freq_data {
// Generated at build time from data/byte_pair_list.bin (see tools/make_byte_pair_list.py).
extern const unsigned char kBytePairList[];
extern const std::size_t kBytePairList_size;
}  // namespace freq_data

namespace {
constexpr std::uint16_t kUnranked = 65535;  // also the highest rank there is: the counter stops there
}  // namespace

std::span<const std::uint8_t> byte_pair_list() {
  return {freq_data::kBytePairList, freq_data::kBytePairList_size};
}

std::unique_ptr<BytePairRanks> build_byte_pair_ranks(std::span<const std::uint8_t> stored_list) {
  auto ranks = std::make_unique<BytePairRanks>();
  ranks->rank.fill(kUnranked);
  const std::size_t entries = stored_list.size() / 2;
  for (std::size_t i = 0; i < entries; ++i) {
    const auto code = pair_code(stored_list[2 * i], stored_list[2 * i + 1]);
    ranks->rank[code] = static_cast<std::uint16_t>(i < kUnranked ? i : kUnranked);
  }
  std::size_t counter = entries < kUnranked ? entries : kUnranked;
  for (auto& rank : ranks->rank) {
    if (rank != kUnranked) continue;
    rank = static_cast<std::uint16_t>(counter);
    if (counter < kUnranked) ++counter;
  }
  return ranks;
}

const BytePairRanks& byte_pair_ranks() {
  // A function-local static gives the one-time build that racing threads wait for.
  static const std::unique_ptr<BytePairRanks> ranks = build_byte_pair_ranks(byte_pair_list());
  return *ranks;
}

}  // namespace pellum
