// CRC-32C (Castagnoli, reflected, as used by iSCSI): the hash of every n-gram key.
//
//   std::uint32_t key = pellum::crc32c("ret");                          // 0x123EE88F
//   std::uint32_t joined = pellum::crc32c_extend(pellum::crc32c(a), b);  // == crc32c(a followed by b)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellum {

// The CRC-32C of `size` bytes, continuing a previous result (`crc` is 0 for a fresh start).
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t size);

inline std::uint32_t crc32c(const void* data, std::size_t size) { return crc32c_extend(0, data, size); }
inline std::uint32_t crc32c(std::string_view bytes) { return crc32c_extend(0, bytes.data(), bytes.size()); }

namespace crc32c_impl {

using ExtendFunction = std::uint32_t (*)(std::uint32_t crc, const void* data, std::size_t size);

// Table-driven; runs on every processor.
std::uint32_t extend_portable(std::uint32_t crc, const void* data, std::size_t size);

// The processor's CRC-32C instruction, or null when this processor (or this build's target) lacks it. Tested
// once per process; crc32c_extend uses it whenever it is there.
ExtendFunction hardware_extend();

}  // namespace crc32c_impl
}  // namespace pellum
