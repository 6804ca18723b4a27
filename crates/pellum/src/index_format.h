// The format of index.bin and postings.bin: index.bin's header and term table, and the postings block of each
// n-gram hash (key) in postings.bin. Every number is little-endian; every offset is a u32.
//
//   index.bin
//     0               4               8               12              16
//     +---------------+---------------+---------------+---------------+
//     | magic "PLM2"  | version (6)   | term_count n  | metadata_     |  IndexHeader, 16 bytes
//     |               |               |               | offset        |
//     +---------------+---------------+---------------+---------------+
//     16 + 8i         +4              +8
//     +---------------+---------------+
//     | key           | postings_     |  TermEntry i of n, 8 bytes: keys ascending; postings_offset is
//     |               | offset        |  where the key's block starts in postings.bin
//     +---------------+---------------+
//     16 + 8n = metadata_offset                                        end of the file
//     +----------------------------------------------------------------+
//     | the archived IndexMetadata, its 76-byte root last              |  metadata_archive.h
//     +----------------------------------------------------------------+
//
//   postings.bin: the blocks of the keys back to back, in the order of the term table
//     postings_offset     +1                    +1+h                               +1+h+d
//     +-------------------+---------------------+----------------------------------+
//     | 0x00              | d as LEB128:        | d bytes: the deltas of the ids,  |
//     |                   | h = 1 to 5 bytes    | each id minus the one before it  |
//     |                   |                     | (the first minus 0), as LEB128   |
//     +-------------------+---------------------+----------------------------------+
//     |<- BlockHead, 1 + h bytes -------------->|<- the delta block, d bytes ----->|
//
//   auto head = encode_block_head(deltas.size());     // then the deltas of encode_deltas(ids, deltas)
//   if (auto ok = check_postings_end(offset, head.size + deltas.size()); !ok) return ok;
//   auto header = IndexHeader::decode(first_16_bytes);  // nothing is checked: the reader compares the fields
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "file_ops.h"

namespace pellum {

// "PLM2" read as a little-endian u32.
inline constexpr std::uint32_t kIndexMagic = 0x324D4C50;
// The format of index.bin and postings.bin; a reader of another version must not trust the layout.
inline constexpr std::uint32_t kIndexFormatVersion = 6;
inline constexpr std::uint64_t kIndexHeaderSize = 16;
inline constexpr std::uint64_t kTermEntrySize = 8;
// Every offset in the index files is a u32.
inline constexpr std::uint64_t kMaxFileOffset = 0xFFFFFFFFu;
// The most term entries for which the archive's offset still fits in a u32: 16 + 8 x 536,870,909 = 2^32 - 8.
inline constexpr std::uint64_t kMaxTermCount = 536'870'909;
// A block head written into postings.bin: the lead byte and the length of a delta block shorter than 2^32
// bytes, which takes at most 5 LEB128 bytes.
inline constexpr std::size_t kMaxBlockHeadSize = 6;

// The little-endian u32 at `out`, and back.
inline void store_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

struct IndexHeader {
  std::uint32_t magic = kIndexMagic;
  std::uint32_t version = kIndexFormatVersion;
  std::uint32_t term_count = 0;
  std::uint32_t metadata_offset = 0;

  common::Status write(ByteSink& sink) const;
  // Reads the four fields from the first 16 bytes; nothing is checked.
  static std::optional<IndexHeader> decode(std::span<const std::uint8_t> bytes);
};

struct TermEntry {
  std::uint32_t key = 0;
  std::uint32_t postings_offset = 0;

  static common::Status write(std::uint32_t key, std::uint32_t postings_offset, ByteSink& sink);
  // The same kTermEntrySize bytes stored at `out`.
  static void store(std::uint8_t* out, std::uint32_t key, std::uint32_t postings_offset);
  // The entry stored in the bytes.
  static TermEntry decode(std::span<const std::uint8_t, kTermEntrySize> bytes);
};

// Writes the delta block of the ascending ids into `deltas` (cleared first, capacity kept).
void encode_deltas(std::span<const std::uint32_t> ids, std::vector<std::uint8_t>& deltas);

// The head of a postings block: the lead byte 0 and the LEB128 length of the delta block (at most 11 bytes).
struct BlockHead {
  std::array<std::uint8_t, 11> bytes{};
  std::size_t size = 0;
};
BlockHead encode_block_head(std::uint64_t delta_length);

// Reads a block head: its size in bytes and the length of the delta block that follows; nothing when the
// bytes do not start with a well-formed head.
struct DecodedBlockHead {
  std::size_t head_size = 0;
  std::uint64_t delta_length = 0;
};
std::optional<DecodedBlockHead> decode_block_head(std::span<const std::uint8_t> bytes);

// The limits that keep every offset of the index files within a u32.
common::Status check_block_size(std::uint64_t block_size);
common::Status check_postings_end(std::uint64_t running_offset, std::uint64_t block_size);
common::Status check_term_count(std::uint64_t term_count);

// Makes a vector's new elements default-initialized, that is left as they are for bytes, rather than zeroed.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// The postings blocks of a run of consecutive keys, back to back, and each key with the offset of its block
// from the start of the run. A run cut short by an error carries the error after the blocks it got to.
struct EncodedRun {
  std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> blocks;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint64_t> offsets;
  std::optional<common::Error> error;

  void clear() {
    blocks.clear();
    keys.clear();
    offsets.clear();
    error.reset();
  }
};

// What one thread reuses from key to key.
struct BlockScratch {
  std::vector<std::uint32_t> sorted;
};

// Appends the block of `key` (its head and the deltas of `ids`, sorted first if they do not ascend) to the
// run; an error, and the run as it was, when the block would not fit a u32 offset.
common::Status encode_block(std::uint32_t key, std::span<const std::uint32_t> ids, EncodedRun& run,
                            BlockScratch& scratch);

}  // namespace pellum
