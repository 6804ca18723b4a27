#include "index_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace pellum {

common::Status IndexHeader::write(ByteSink& sink) const {
  std::array<std::uint8_t, kIndexHeaderSize> bytes{};
  store_u32(bytes.data(), magic);
  store_u32(bytes.data() + 4, version);
  store_u32(bytes.data() + 8, term_count);
  store_u32(bytes.data() + 12, metadata_offset);
  return sink.write(bytes);
}

std::optional<IndexHeader> IndexHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIndexHeaderSize) return std::nullopt;
  return IndexHeader{load_u32(bytes, 0), load_u32(bytes, 4), load_u32(bytes, 8), load_u32(bytes, 12)};
}

void TermEntry::store(std::uint8_t* out, std::uint32_t key, std::uint32_t postings_offset) {
  store_u32(out, key);
  store_u32(out + 4, postings_offset);
}

TermEntry TermEntry::decode(std::span<const std::uint8_t, kTermEntrySize> bytes) {
  return TermEntry{load_u32(bytes, 0), load_u32(bytes, 4)};
}

common::Status TermEntry::write(std::uint32_t key, std::uint32_t postings_offset, ByteSink& sink) {
  std::array<std::uint8_t, kTermEntrySize> bytes{};
  store(bytes.data(), key, postings_offset);
  return sink.write(bytes);
}

namespace {

// Stores the unsigned LEB128 form of the value at `out`; returns the end of what it stored.
std::uint8_t* store_leb128(std::uint8_t* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// The longest LEB128 form of a 32-bit delta.
constexpr std::size_t kMaxDeltaBytes = 5;

// Stores the delta block of `ids` at `out` (room for kMaxDeltaBytes per id); returns the end of what it stored.
// `ascending` tells whether the ids ascended, as the block's reader assumes.
std::uint8_t* store_deltas(std::span<const std::uint32_t> ids, std::uint8_t* out, bool& ascending) {
  std::uint32_t previous = 0;
  ascending = true;
  for (std::uint32_t id : ids) {
    ascending &= id >= previous;
    const auto delta = static_cast<std::uint32_t>(id - previous);
    previous = id;
    // Most deltas take one or two bytes; the loop is for the rest.
    if (delta < 0x80) {
      *out++ = static_cast<std::uint8_t>(delta);
    } else if (delta < 0x4000) {
      out[0] = static_cast<std::uint8_t>(delta | 0x80);
      out[1] = static_cast<std::uint8_t>(delta >> 7);
      out += 2;
    } else {
      out = store_leb128(out, delta);
    }
  }
  return out;
}

// The length of the unsigned LEB128 form of the value.
std::size_t leb128_size(std::uint64_t value) {
  return value < 0x80 ? 1 : 1 + static_cast<std::size_t>((std::bit_width(value) - 1) / 7);
}

}  // namespace

void encode_deltas(std::span<const std::uint32_t> ids, std::vector<std::uint8_t>& deltas) {
  deltas.resize(ids.size() * kMaxDeltaBytes);
  bool ascending = true;
  deltas.resize(static_cast<std::size_t>(store_deltas(ids, deltas.data(), ascending) - deltas.data()));
}

BlockHead encode_block_head(std::uint64_t delta_length) {
  BlockHead head;
  head.bytes[0] = 0;
  head.size = static_cast<std::size_t>(store_leb128(head.bytes.data() + 1, delta_length) - head.bytes.data());
  return head;
}

std::optional<DecodedBlockHead> decode_block_head(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxLengthBytes = kMaxBlockHeadSize - 1;
  if (bytes.empty() || bytes[0] != 0) return std::nullopt;
  DecodedBlockHead head;
  for (std::size_t i = 0; i < kMaxLengthBytes && 1 + i < bytes.size(); ++i) {
    head.delta_length |= static_cast<std::uint64_t>(bytes[1 + i] & 0x7F) << (7 * i);
    if ((bytes[1 + i] & 0x80) == 0) {
      head.head_size = 2 + i;
      return head;
    }
  }
  return std::nullopt;
}

common::Status check_block_size(std::uint64_t block_size) {
  if (block_size > kMaxFileOffset) {
    return common::fail("single posting list too large (" + std::to_string(block_size) + " bytes), maximum is 4GB");
  }
  return {};
}

common::Status check_postings_end(std::uint64_t running_offset, std::uint64_t block_size) {
  const std::uint64_t end = running_offset + block_size;
  if (end > kMaxFileOffset) {
    return common::fail("index too large: postings file would exceed 4GB limit at offset " + std::to_string(end));
  }
  return {};
}

common::Status check_term_count(std::uint64_t term_count) {
  if (term_count > kMaxTermCount) {
    return common::fail("index too large: metadata offset " +
                        std::to_string(kIndexHeaderSize + kTermEntrySize * term_count) + " exceeds 4GB limit");
  }
  return {};
}

common::Status encode_block(std::uint32_t key, std::span<const std::uint32_t> ids, EncodedRun& run,
                            BlockScratch& scratch) {
  // The deltas are stored straight into the run, behind room for the shortest head their number allows (every
  // delta takes at least a byte); a longer head moves them up. The run's bytes are not zeroed first: that and
  // a copy from a buffer of its own cost more than the encoding.
  const std::size_t at = run.blocks.size();
  const std::size_t head_room = 1 + leb128_size(ids.size());
  run.blocks.resize(at + head_room + kMaxDeltaBytes * ids.size());
  std::uint8_t* const deltas = run.blocks.data() + at + head_room;
  bool ascending = true;
  std::uint8_t* end = store_deltas(ids, deltas, ascending);
  if (!ascending) {
    // The ids arrive sorted; a stream that broke that promise still gets a readable block.
    scratch.sorted.assign(ids.begin(), ids.end());
    std::sort(scratch.sorted.begin(), scratch.sorted.end());
    end = store_deltas(scratch.sorted, deltas, ascending);
  }
  const auto delta_length = static_cast<std::size_t>(end - deltas);
  const BlockHead head = encode_block_head(delta_length);
  // Checked here first: the check's own call and result cost more than the block of a rare key.
  if (const std::uint64_t block_size = head.size + delta_length; block_size > kMaxFileOffset) {
    run.blocks.resize(at);
    return check_block_size(block_size);
  }
  if (head.size != head_room) std::memmove(deltas + (head.size - head_room), deltas, delta_length);
  std::memcpy(run.blocks.data() + at, head.bytes.data(), head.size);
  run.blocks.resize(at + head.size + delta_length);
  run.keys.push_back(key);
  run.offsets.push_back(at);
  return {};
}

}  // namespace pellum
