#include "seeded_hash.h"

#include <atomic>

#include "os_random.h"

namespace pellum {
namespace {

std::uint64_t next_map_seed() {
  // One draw from the system's random source per process; each map then takes the next value of a counter,
  // which the mixer spreads into an unrelated seed.
  static const std::uint64_t process_seed = common::os_random_u64();
  static std::atomic<std::uint64_t> counter{0};
  return process_seed + 0x9E3779B97F4A7C15ULL * counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SeededHash::SeededHash() : seed_(splitmix64(next_map_seed())) {}

}  // namespace pellum
