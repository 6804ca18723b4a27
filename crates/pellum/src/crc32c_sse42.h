// The SSE4.2 CRC-32C instruction, for code that is itself compiled for SSE4.2 (a function with
// [[gnu::target("sse4.2")]]) and runs only after crc32c_impl::hardware_extend() said the processor has it.
// Inline so that hot loops hashing many short ranges pay no call per range.
//
//   [[gnu::target("sse4.2")]] void f(...) { ... pellum::crc32c_sse42::extend(0, p, n) ... }
#pragma once

#if defined(__x86_64__)
#define PELLUM_HAVE_CRC32C_SSE42 1

#include <nmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pellum::crc32c_sse42 {

[[gnu::target("sse4.2")]] inline std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t state = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // unaligned loads are fine on x86-64
    state = _mm_crc32_u64(state, word);
  }
  auto state32 = static_cast<std::uint32_t>(state);
  if (size >= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    state32 = _mm_crc32_u32(state32, word);
    p += 4;
    size -= 4;
  }
  if (size >= 2) {
    std::uint16_t word;
    std::memcpy(&word, p, 2);
    state32 = _mm_crc32_u16(state32, word);
    p += 2;
    size -= 2;
  }
  if (size != 0) state32 = _mm_crc32_u8(state32, *p);
  return ~state32;
}

}  // namespace pellum::crc32c_sse42

#endif
