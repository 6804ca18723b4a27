// The hash of the index's in-memory maps, keyed by n-gram hashes: file contents choose those keys, so an
// unseeded (identity) hash would let a crafted repository pile its keys into one run of slots. A random seed
// per map keeps its collisions unpredictable.
//
//   std::unordered_map<std::uint32_t, std::string_view, pellum::SeededHash> grams;   // seeded afresh
//   pellum::PostingTable table(pellum::SeededHash(common::os_random_u64()), prefix);  // seeded by the caller
//
// One mixer (splitmix64 over the key xor the seed) for every map, written once here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace pellum {

class SeededHash {
 public:
  // A seed of its own: one draw from the system's random source per process, spread per map.
  SeededHash();
  explicit SeededHash(std::uint64_t seed) noexcept : seed_(seed) {}

  std::size_t operator()(std::uint32_t key) const noexcept { return mix(key); }
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& key) const noexcept {
    return mix(key.first | std::uint64_t{key.second} << 32);
  }

  static std::uint64_t splitmix64(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  }

 private:
  std::size_t mix(std::uint64_t key) const noexcept { return static_cast<std::size_t>(splitmix64(key ^ seed_)); }
  std::uint64_t seed_;
};

}  // namespace pellum
