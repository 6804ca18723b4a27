// The archived IndexMetadata that closes index.bin: the commit id, the n-gram scheme's name and the document
// paths (a path's position is its document id), with a slot table of hashes that finds a path's id. A reader
// starts from the root, the archive's last 76 bytes. Every number is little-endian; an offset is an i32 counted
// from the position of the field that holds it.
//
//   The archive, front to back:
//     +-----------------------------------------+
//     | the scheme name's text, when over 8     |
//     | bytes                                   |
//     +-----------------------------------------+  padded to 4
//     | slot buckets: a u32 document id per     |  4 x capacity bytes, only with documents
//     | slot, the last slot first               |
//     +-----------------------------------------+  <- slot control offset
//     | slot control bytes: per slot a tag      |  capacity rounded up to 16, and 15 more
//     | (hash >> 57) or 0xFF when empty, then   |
//     | the first slots again past the end      |
//     +-----------------------------------------+
//     | the texts of the paths over 8 bytes,    |
//     | in id order                             |
//     +-----------------------------------------+  padded to 4, <- path records offset
//     | path records: a string record per       |  8 x documents bytes
//     | document, in id order                   |
//     +-----------------------------------------+  padded to 4, <- extra values offset
//     | extra values: a u32 each                |
//     +-----------------------------------------+  <- the archive's size - 76
//     | the root                                |  76 bytes
//     +-----------------------------------------+
//
//   The root:
//     0                    20                   28            32            36            40            44
//     +--------------------+--------------------+-------------+-------------+-------------+-------------+
//     | commit id          | scheme name        | slot control| document    | slot        | path records|
//     | (20 bytes)         | (string record)    | offset (1   | count       | capacity    | offset      |
//     |                    |                    | for none)   |             |             |             |
//     +--------------------+--------------------+-------------+-------------+-------------+-------------+
//     44     45                         65        68            72            76
//     +------+--------------------------+---------+-------------+-------------+
//     | 1 if | extra object id          | 3 zero  | extra values| extra value |
//     | any  | (20 bytes, zeros if none)| bytes   | offset      | count       |
//     +------+--------------------------+---------+-------------+-------------+
//
//   A string record: a text of up to 8 bytes inline, padded with 0xFF; a longer one as
//     0          1                    4                             8
//     +----------+--------------------+-----------------------------+
//     | 0x80 |   | length >> 6        | offset of the text from the |
//     | length   | (24 bits)          | record's first byte         |
//     | & 0x3F   |                    |                             |
//     +----------+--------------------+-----------------------------+
//
//   auto archive = serialize_index_metadata(metadata);         // the bytes to write after the term table
//   bool whole = archive_root_consistent(last_76_bytes, archive_size);
//   std::uint32_t documents = load_u32(root, kArchiveRootDocumentCountOffset);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace pellum {

// The commit an index is of: its 20-byte id, at the head of the archive's root and, spelled in hexadecimal,
// the name of the index's directory.
inline constexpr std::size_t kCommitIdSize = 20;
using CommitIdView = std::span<const std::uint8_t, kCommitIdSize>;

// A string record's size, and the longest text it holds inline.
inline constexpr std::size_t kStringRecordSize = 8;

// The fields of the root, by their offset from its first byte; the writer lays them out in this order and the
// reuse check of a finished index (disk_index.cpp) reads them back.
inline constexpr std::size_t kArchiveRootCommitIdOffset = 0;
inline constexpr std::size_t kArchiveRootSchemeNameOffset = 20;  // a string record
inline constexpr std::size_t kArchiveRootSlotControlOffset = 28;
inline constexpr std::size_t kArchiveRootDocumentCountOffset = 32;
inline constexpr std::size_t kArchiveRootSlotCapacityOffset = 36;
inline constexpr std::size_t kArchiveRootPathRecordsOffset = 40;
inline constexpr std::size_t kArchiveRootExtraObjectIdOffset = 44;  // a presence byte, the id, 3 zero bytes
inline constexpr std::size_t kArchiveRootExtraValuesOffset = 68;
inline constexpr std::size_t kArchiveRootExtraValueCountOffset = 72;
// The archive ends with its root record, so no finished index.bin is shorter than header, table and root.
inline constexpr std::uint64_t kArchiveRootSize = 76;

static_assert(kArchiveRootSchemeNameOffset == kArchiveRootCommitIdOffset + kCommitIdSize);
static_assert(kArchiveRootSlotControlOffset == kArchiveRootSchemeNameOffset + kStringRecordSize);
static_assert(kArchiveRootDocumentCountOffset == kArchiveRootSlotControlOffset + 4);
static_assert(kArchiveRootSlotCapacityOffset == kArchiveRootDocumentCountOffset + 4);
static_assert(kArchiveRootPathRecordsOffset == kArchiveRootSlotCapacityOffset + 4);
static_assert(kArchiveRootExtraObjectIdOffset == kArchiveRootPathRecordsOffset + 4);
static_assert(kArchiveRootExtraValuesOffset == kArchiveRootExtraObjectIdOffset + 1 + kCommitIdSize + 3);
static_assert(kArchiveRootExtraValueCountOffset == kArchiveRootExtraValuesOffset + 4);
static_assert(kArchiveRootSize == kArchiveRootExtraValueCountOffset + 4);

// The record that closes index.bin.
struct IndexMetadata {
  std::array<std::uint8_t, kCommitIdSize> commit_id{};
  std::string scheme_name;
  // Position = document id; every path once.
  std::vector<std::string> documents;
  std::optional<std::array<std::uint8_t, kCommitIdSize>> extra_object_id;
  std::vector<std::uint32_t> extra_values;
};

// The 64-bit hash by which the archive's slot table finds a path.
std::uint64_t metadata_path_hash(std::string_view text);

// The archive bytes of the record, built whole in memory. Fails on a text longer than 2^30 - 1 bytes, an
// archive whose offsets leave the i32 range, and a path that occurs twice (a second copy could not keep its
// position, so every later id would name the wrong path).
common::Result<std::vector<std::uint8_t>> serialize_index_metadata(const IndexMetadata& metadata);

// Whether the root record (the last kArchiveRootSize bytes of an archive of `archive_size` bytes) places the
// record's parts inside the archive, where the writer puts them. An archive cut short or grown reads its root
// from the wrong bytes and fails this.
bool archive_root_consistent(std::span<const std::uint8_t> root, std::uint64_t archive_size);

}  // namespace pellum
