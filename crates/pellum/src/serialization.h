// The index files of one commit: postings.bin (the delta-coded document ids of every n-gram hash), index.bin
// (header, term table, and the archived IndexMetadata with the document paths) and metadata.json.
//
//   auto index = write_disk_index(cache_dir, commit_id, commit_count, std::move(paths), std::move(merged),
//                                 "github-sparse-freq", /*extra_values=*/{});
//   if (!index) return common::fail(std::move(index.error()).context("failed to serialize index"));
//   report(index->final_dir());
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk_index.h"
#include "error.h"
#include "file_ops.h"
#include "pool.h"
#include "postings_stream.h"

namespace pellum {

// "PLM2" read as a little-endian u32.
inline constexpr std::uint32_t kIndexMagic = 0x324D4C50;
// The format of index.bin and postings.bin; a reader of another version must not trust the layout.
inline constexpr std::uint32_t kIndexFormatVersion = 6;
inline constexpr std::uint64_t kIndexHeaderSize = 16;
inline constexpr std::uint64_t kTermEntrySize = 8;
// The archive ends with its root record, so no finished index.bin is shorter than header, table and root.
inline constexpr std::uint64_t kArchiveRootSize = 76;
// The root opens with the commit id; the number of documents is a u32 at this offset of it.
inline constexpr std::size_t kArchiveRootDocumentCountOffset = 32;
// Every offset in the index files is a u32.
inline constexpr std::uint64_t kMaxFileOffset = 0xFFFFFFFFu;
// The most term entries for which the archive's offset still fits in a u32: 16 + 8 x 536,870,909 = 2^32 - 8.
inline constexpr std::uint64_t kMaxTermCount = 536'870'909;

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

// Writes the index of one commit through a staging directory into <cache_dir>/<commit hex>, or returns the
// directory at once when it already holds a complete index. The postings stream is released before the call
// returns, and a failed write leaves no staging directory behind. With a pool, a stream that can be cut into
// ranges is merged, encoded and written on the pool's threads while the calling thread builds the metadata's
// archive; the files are the same.
common::Result<DiskIndex> write_disk_index(const std::filesystem::path& cache_dir, CommitIdView commit_id,
                                           std::uint64_t git_revision, std::vector<std::string> documents,
                                           std::unique_ptr<PostingsStream> postings, std::string_view scheme_name,
                                           std::vector<std::uint32_t> extra_values, ThreadPool* pool = nullptr);

}  // namespace pellum
