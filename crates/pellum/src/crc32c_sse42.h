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

// The register after `count` zero bytes from the initial value: the part of a short message's CRC that does
// not depend on its bytes.
constexpr std::uint32_t zero_run_register(int count) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (int bit = 0; bit < 8 * count; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
  return crc;
}
inline constexpr std::uint32_t kZeroRunRegister[9] = {
    zero_run_register(0), zero_run_register(1), zero_run_register(2), zero_run_register(3), zero_run_register(4),
    zero_run_register(5), zero_run_register(6), zero_run_register(7), zero_run_register(8)};

// The CRC-32C of `size` (at least 1) bytes, for callers that can guarantee that the 7 bytes before `data` are
// readable (their values do not matter). The first 1 to 8 bytes cost one instruction whatever their number:
// CRC is linear, so the register after them is the CRC of the bytes from a zero register, which leading zero
// bytes leave unchanged, plus the part of the initial value, a constant per length. Short n-grams thus cost a
// single crc32 instruction instead of one per power of two in their length.
[[gnu::target("sse4.2")]] inline std::uint32_t hash_with_readable_prefix(const unsigned char* data,
                                                                        std::size_t size) {
  const std::size_t head = ((size - 1) & 7) + 1;  // the rest is whole 8-byte blocks
  std::uint64_t word;
  std::memcpy(&word, data + head - 8, 8);
  word &= ~std::uint64_t{0} << (8 * (8 - head));  // keep the head bytes, zero those before them
  std::uint64_t state = _mm_crc32_u64(0, word) ^ kZeroRunRegister[head];
  for (data += head, size -= head; size != 0; data += 8, size -= 8) {
    std::memcpy(&word, data, 8);
    state = _mm_crc32_u64(state, word);
  }
  return ~static_cast<std::uint32_t>(state);
}

}  // namespace pellum::crc32c_sse42

#endif
