// The on-disk index of one commit: the per-commit directory <cache>/<commit hex> and, while it is written, a
// staging directory beside it that is renamed into place once all files are in it.
//
//   if (auto done = DiskIndex::find_complete(cache, commit)) return *done;   // nothing to write
//   auto index = DiskIndex::create_staging(cache, commit);                     // write into index->write_dir()
//   ... write index.bin, postings.bin, index->write_metadata(count) ...
//   return DiskIndex::finalize_staging(std::move(*index), documents.size());
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "metadata_archive.h"
#include "owner_lock.h"

namespace pellum {

// The layout version of the index directory, kept in metadata.json (not the format version of index.bin).
inline constexpr std::uint32_t kMetadataFileVersion = 4;

inline constexpr std::string_view kIndexFileName = "index.bin";
inline constexpr std::string_view kPostingsFileName = "postings.bin";
inline constexpr std::string_view kMetadataFileName = "metadata.json";

// The content of metadata.json.
struct MetadataFile {
  std::uint32_t version = kMetadataFileVersion;
  std::uint64_t git_revision = 0;
};

// Compact JSON, keys in this order, no white space and no final newline.
std::string format_metadata_json(const MetadataFile& file);

// Reads metadata.json. The file comes from disk, so anything may be in it: the nesting of values under keys
// other than the two known ones is bounded, and both known keys must hold non-negative integers in range.
common::Result<MetadataFile> parse_metadata_json(std::string_view text);

// The commit id as 40 lower-case hexadecimal digits.
std::string commit_hex(CommitIdView commit_id);

// "<hex>.staging.<pid>.<random in hexadecimal>".
std::string staging_dir_name(CommitIdView commit_id, std::uint32_t process_id, std::uint64_t random);

// A valid metadata.json is a few dozen bytes; a longer one than this is not read, and not a finished index's.
inline constexpr std::size_t kMaxMetadataFileBytes = 512;

// The number of documents of the finished index of `commit_id` in the directory, or nothing when it holds no
// finished index of the current version of that commit: the three files, each a regular file; metadata.json of
// this layout version and at most kMaxMetadataFileBytes long; index and postings files whose lengths agree
// with their own headers (so a crash that cut a file short is not taken for a finished index); and the commit
// id in index.bin's archive (so an index copied or linked under another commit's name is not taken for this
// one's). Only fixed-size parts of the files are read, whatever their size.
std::optional<std::uint64_t> complete_index_documents(const std::filesystem::path& dir, CommitIdView commit_id);

class DiskIndex {
 public:
  // The per-commit directory when it holds a complete index of the current version; never an error.
  static std::optional<DiskIndex> find_complete(const std::filesystem::path& cache_dir, CommitIdView commit_id);

  // Creates a fresh staging directory beside the per-commit directory, marked as this process's by its
  // OwnerLock until it is renamed into place or removed.
  static common::Result<DiskIndex> create_staging(const std::filesystem::path& cache_dir, CommitIdView commit_id);

  // Moves the staging directory, whose index holds `staged_documents` documents, into place. When something
  // else is already there, it is kept if it is a complete index of this commit and replaced otherwise. The
  // staging directory is gone afterwards, whatever the outcome.
  static common::Result<DiskIndex> finalize_staging(DiskIndex index, std::uint64_t staged_documents);

  const std::filesystem::path& final_dir() const { return final_dir_; }
  // The number of documents of the index in final_dir: the one found there, or the one moved there.
  std::uint64_t document_count() const { return document_count_; }
  const std::optional<std::filesystem::path>& staging_dir() const { return staging_dir_; }
  const std::filesystem::path& write_dir() const { return staging_dir_ ? *staging_dir_ : final_dir_; }
  std::filesystem::path metadata_path() const { return write_dir() / kMetadataFileName; }

  // Writes metadata.json into the write directory.
  common::Status write_metadata(std::uint64_t git_revision) const;

 private:
  DiskIndex(CommitIdView commit_id, std::filesystem::path final_dir, std::optional<std::filesystem::path> staging_dir,
            std::uint64_t document_count, std::unique_ptr<OwnerLock> staging_owner = nullptr)
      : final_dir_(std::move(final_dir)),
        staging_dir_(std::move(staging_dir)),
        staging_owner_(std::move(staging_owner)),
        document_count_(document_count) {
    std::copy(commit_id.begin(), commit_id.end(), commit_id_.begin());
  }

  std::array<std::uint8_t, kCommitIdSize> commit_id_{};
  std::filesystem::path final_dir_;
  std::optional<std::filesystem::path> staging_dir_;
  std::unique_ptr<OwnerLock> staging_owner_;
  std::uint64_t document_count_ = 0;
};

}  // namespace pellum
