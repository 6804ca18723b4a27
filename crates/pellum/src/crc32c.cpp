/*
 * Computes CRC-32C, choosing on the first call between the processor's SSE4.2 instruction and a
 * portable slicing-by-eight loop whose tables are built at compile time. hardware_extend tests the
 * processor once, and crc32c_extend keeps the choice in a function-local static, so every later
 * call goes straight through the pointer.
 */
#include "crc32c.h"

#include <array>

#include "crc32c_sse42.h"

namespace pellum {
namespace {

// The Castagnoli polynomial with its bits reversed, so the register shifts right and each byte
// enters at the low end.
constexpr std::uint32_t kReflectedCastagnoli = 0x82F63B78;

// Slicing by eight: table k maps a byte to its contribution k bytes further on, so eight bytes cost eight
// look-ups and no dependency chain between them.
constexpr auto make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kReflectedCastagnoli : 0);
    tables[0][byte] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      std::uint32_t previous = tables[k - 1][byte];
      // Entry k is entry k-1 pushed through one more zero byte: the low byte is shifted out and
      // folded back through table 0.
      tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr auto kTables = make_tables();

std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

#if defined(PELLUM_HAVE_CRC32C_SSE42)
// Out of line so that it can stand behind a function pointer.
std::uint32_t extend_sse42(std::uint32_t crc, const void* data, std::size_t size) {
  return crc32c_sse42::extend(crc, data, size);
}
#endif

crc32c_impl::ExtendFunction choose() {
  if (auto hardware = crc32c_impl::hardware_extend()) return hardware;
  return crc32c_impl::extend_portable;
}

}  // namespace

namespace crc32c_impl {

std::uint32_t extend_portable(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The register is inverted on entry and on exit, so a crc of 0 starts fresh and a previous
  // result resumes exactly where it ended.
  std::uint32_t state = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    std::uint32_t low = load_le32(p) ^ state;
    std::uint32_t high = load_le32(p + 4);
    // The byte seven places before the block's end takes table 7, and the last byte takes table 0.
    state = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
            kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
            kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
  }
  for (; size != 0; ++p, --size) state = (state >> 8) ^ kTables[0][(state ^ *p) & 0xFF];
  return ~state;
}

ExtendFunction hardware_extend() {
#if defined(PELLUM_HAVE_CRC32C_SSE42)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  if (available) return extend_sse42;
#endif
  return nullptr;
}

}  // namespace crc32c_impl

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t size) {
  static const crc32c_impl::ExtendFunction extend = choose();
  return extend(crc, data, size);
}

}  // namespace pellum
