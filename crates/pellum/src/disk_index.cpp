#include "disk_index.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "file_ops.h"
#include "hex.h"
#include "index_format.h"
#include "json.h"
#include "metadata_archive.h"
#include "os_path.h"
#include "os_process.h"
#include "os_random.h"

namespace pellum {
namespace {

// metadata.json holds two numbers; deeper nesting under unknown keys is tolerated only this far (the object
// itself counts as the first level).
constexpr int kMaxMetadataDepth = 64;
// A 64-bit random staging name is taken only by chance; a few more tries make that chance nil.
constexpr int kStagingNameAttempts = 8;
// Renaming a stale per-commit directory aside can race with other writers; each round re-examines the target.
constexpr int kReplaceAttempts = 4;

// The error of a directory that could not be made or renamed, with the paths it was about.
common::Error about_paths(common::Error error, std::string_view doing, const std::filesystem::path& path,
                          const std::filesystem::path* to = nullptr) {
  std::string outer = std::string(doing) + " '" + common::path_display(path) + "'";
  if (to != nullptr) outer += " to '" + common::path_display(*to) + "'";
  return std::move(error).context(std::move(outer));
}

// How deep containers nest in `value`, the value itself counted: 0 for a scalar.
int nesting_depth(const common::json::Value& value) {
  int inner = 0;
  if (const auto* array = std::get_if<common::json::Value::Array>(&value.data)) {
    for (const auto& element : *array) inner = std::max(inner, nesting_depth(element));
  } else if (const auto* object = std::get_if<common::json::Value::Object>(&value.data)) {
    for (const auto& member : *object) inner = std::max(inner, nesting_depth(member.value));
  } else {
    return 0;
  }
  return inner + 1;
}

// A known key's value: a non-negative integer that fits T, or nothing (the file is unreadable).
template <class T>
std::optional<T> metadata_number(const common::json::Value& value) {
  const auto* number = std::get_if<common::json::Number>(&value.data);
  const auto* integer = number ? std::get_if<std::uint64_t>(&number->value) : nullptr;
  if (!integer || *integer > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*integer);
}

// Fills `out` from `offset`; false when the file cannot be read there or ends before `out` is full.
bool read_exactly(const common::File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto got = file.read_at(std::as_writable_bytes(out), offset);
  return got && *got == out.size();
}

// The document count of index.bin and postings.bin when the term table, postings file and archive agree with
// the header and the archive's root with the file's size (what a crash could have cut short, or something
// appended to, is whole), and the archive names this commit. Every read is of a fixed size at an offset
// checked against the file's size, so no length stored in the files decides what is allocated.
std::optional<std::uint64_t> index_files_documents(const std::filesystem::path& dir, CommitIdView commit_id) {
  auto index_file = common::File::open_regular(dir / kIndexFileName);
  if (!index_file) return std::nullopt;
  auto postings_file = common::File::open_regular(dir / kPostingsFileName);
  if (!postings_file) return std::nullopt;
  auto index_size = index_file->size();
  auto postings_size = postings_file->size();
  if (!index_size || !postings_size) return std::nullopt;

  std::array<std::uint8_t, kIndexHeaderSize> head;
  if (!read_exactly(*index_file, 0, head)) return std::nullopt;
  auto header = IndexHeader::decode(head);
  if (!header || header->magic != kIndexMagic || header->version != kIndexFormatVersion) return std::nullopt;
  const std::uint64_t table_end = kIndexHeaderSize + kTermEntrySize * header->term_count;
  if (header->metadata_offset != table_end || *index_size < table_end + kArchiveRootSize) return std::nullopt;
  std::array<std::uint8_t, kArchiveRootSize> root;
  if (!read_exactly(*index_file, *index_size - kArchiveRootSize, root) ||
      !archive_root_consistent(root, *index_size - table_end)) {
    return std::nullopt;
  }
  if (!std::equal(commit_id.begin(), commit_id.end(), root.begin() + kArchiveRootCommitIdOffset)) return std::nullopt;
  const std::uint64_t documents = load_u32(root, kArchiveRootDocumentCountOffset);
  if (header->term_count == 0) return *postings_size == 0 ? std::optional(documents) : std::nullopt;

  std::array<std::uint8_t, kTermEntrySize> last;
  if (!read_exactly(*index_file, table_end - kTermEntrySize, last)) return std::nullopt;
  const std::uint64_t last_offset = TermEntry::decode(last).postings_offset;
  if (last_offset >= *postings_size) return std::nullopt;
  // The file may end within the reach of the longest block head.
  std::array<std::uint8_t, kMaxBlockHeadSize> block{};
  auto got = postings_file->read_at(std::as_writable_bytes(std::span(block)), last_offset);
  if (!got) return std::nullopt;
  auto decoded = decode_block_head(std::span(block).first(*got));
  if (!decoded || *postings_size != last_offset + decoded->head_size + decoded->delta_length) return std::nullopt;
  return documents;
}

}  // namespace

std::string format_metadata_json(const MetadataFile& file) {
  return "{\"version\":" + std::to_string(file.version) + ",\"git_revision\":" + std::to_string(file.git_revision) +
         "}";
}

common::Result<MetadataFile> parse_metadata_json(std::string_view text) {
  // The file format allows only white space before the object.
  if (text.starts_with("\xEF\xBB\xBF")) return common::fail("metadata file starts with a byte-order mark");
  common::json::Reader reader(text);
  auto document = reader.read_value();
  const auto* members = document ? std::get_if<common::json::Value::Object>(&document->data) : nullptr;
  if (!members || !reader.end() || nesting_depth(*document) > kMaxMetadataDepth) {
    return common::fail("metadata file is not a JSON object of the expected shape");
  }
  // As in a reader that builds the object first, a key that occurs twice counts with its later value.
  const common::json::Value* version = nullptr;
  const common::json::Value* git_revision = nullptr;
  for (const auto& member : *members) {
    if (member.key == "version") version = &member.value;
    if (member.key == "git_revision") git_revision = &member.value;
  }
  if (!version) return common::fail("metadata file has no \"version\"");
  if (!git_revision) return common::fail("metadata file has no \"git_revision\"");
  auto version_number = metadata_number<std::uint32_t>(*version);
  if (!version_number) return common::fail("metadata file has an unreadable \"version\"");
  auto revision_number = metadata_number<std::uint64_t>(*git_revision);
  if (!revision_number) return common::fail("metadata file has an unreadable \"git_revision\"");
  return MetadataFile{*version_number, *revision_number};
}

std::string commit_hex(CommitIdView commit_id) { return common::to_hex(commit_id); }

std::string staging_dir_name(CommitIdView commit_id, std::uint32_t process_id, std::uint64_t random) {
  return commit_hex(commit_id) + ".staging." + std::to_string(process_id) + "." + common::to_hex_number(random);
}

std::optional<std::uint64_t> complete_index_documents(const std::filesystem::path& dir, CommitIdView commit_id) {
  // One byte past the limit tells a file that is too long from one that just fits.
  auto text = common::read_regular_file_head(dir / kMetadataFileName, kMaxMetadataFileBytes + 1);
  if (!text || text->size() > kMaxMetadataFileBytes) return std::nullopt;
  auto metadata = parse_metadata_json(*text);
  if (!metadata || metadata->version != kMetadataFileVersion) return std::nullopt;
  return index_files_documents(dir, commit_id);
}

std::optional<DiskIndex> DiskIndex::find_complete(const std::filesystem::path& cache_dir, CommitIdView commit_id) {
  std::filesystem::path final_dir = cache_dir / commit_hex(commit_id);
  auto documents = complete_index_documents(final_dir, commit_id);
  if (!documents) return std::nullopt;
  return DiskIndex(commit_id, std::move(final_dir), std::nullopt, *documents);
}

common::Result<DiskIndex> DiskIndex::create_staging(const std::filesystem::path& cache_dir, CommitIdView commit_id) {
  // The cache directory may not exist yet, and the lock beside the staging directory needs it.
  if (auto ok = make_directories(cache_dir); !ok) {
    return common::fail(about_paths(std::move(ok.error()), "failed to create cache directory", cache_dir));
  }
  std::filesystem::path staging;
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    staging = cache_dir / staging_dir_name(commit_id, common::current_process_id(), common::os_random_u64());
    auto owner = OwnerLock::acquire(staging);
    if (!owner)
      return common::fail(about_paths(std::move(owner.error()), "failed to create staging directory", staging));
    if (!*owner) continue;
    if (auto ok = make_directories(staging); !ok) {
      return common::fail(about_paths(std::move(ok.error()), "failed to create staging directory", staging));
    }
    return DiskIndex(commit_id, cache_dir / commit_hex(commit_id), std::move(staging), /*document_count=*/0,
                     std::move(*owner));
  }
  return common::fail("too many temporary files exist at path " + common::path_debug(staging));
}

common::Status DiskIndex::write_metadata(std::uint64_t git_revision) const {
  auto ok = write_whole_file(metadata_path(), format_metadata_json(MetadataFile{kMetadataFileVersion, git_revision}));
  if (!ok) return common::fail(about_paths(std::move(ok.error()), "failed to write metadata file", metadata_path()));
  return {};
}

common::Result<DiskIndex> DiskIndex::finalize_staging(DiskIndex index, std::uint64_t staged_documents) {
  if (!index.staging_dir_) {
    std::fputs("finalize_staging called without staging directory\n", stderr);
    std::abort();
  }
  const std::filesystem::path staging = *std::exchange(index.staging_dir_, std::nullopt);
  // Held until the staging directory has been renamed into place or removed, whichever way this ends.
  const std::unique_ptr<OwnerLock> staging_owner = std::move(index.staging_owner_);
  const std::filesystem::path& final_dir = index.final_dir_;
  index.document_count_ = staged_documents;
  const std::filesystem::path cache_dir = final_dir.parent_path();
  sync_directory(staging);
  // Through the owner lock: a build told to stop meanwhile does not remove the directory while it moves.
  const auto move_in = [&]() -> common::Status {
    auto moved = staging_owner ? staging_owner->move_into_place(final_dir) : rename_replacing(staging, final_dir);
    if (!moved) return common::fail(about_paths(std::move(moved.error()), "failed to rename", staging, &final_dir));
    return {};
  };

  auto renamed = move_in();
  if (renamed) {
    sync_directory(cache_dir);
    return index;
  }
  // Something is in the way: another writer's finished index, which is kept and reported with its own count,
  // or a stale directory (an older version, a crash's leftovers, another commit's index, a plain file), which
  // must not be reported as this commit's index.
  common::Error last_error = std::move(renamed.error());
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    if (auto documents = complete_index_documents(final_dir, index.commit_id_)) {
      remove_tree(staging);
      index.document_count_ = *documents;
      return index;
    }
    if (path_exists(final_dir)) {
      const std::filesystem::path aside = cache_dir / (final_dir.filename().string() + ".stale." +
                                                       std::to_string(common::current_process_id()) + "." +
                                                       common::to_hex_number(common::os_random_u64()));
      auto moved_aside = rename_replacing(final_dir, aside);
      if (!moved_aside) {
        last_error = about_paths(std::move(moved_aside.error()), "failed to rename", final_dir, &aside);
        continue;
      }
      auto moved_in = move_in();
      remove_tree(aside);
      if (moved_in) {
        sync_directory(cache_dir);
        return index;
      }
      last_error = std::move(moved_in.error());
    } else {
      // Nothing in the way (any more): the rename failed for a reason of its own, which is reported as it is.
      auto moved_in = move_in();
      if (moved_in) {
        sync_directory(cache_dir);
        return index;
      }
      if (!path_exists(final_dir)) {
        remove_tree(staging);
        return common::fail(std::move(moved_in.error()));
      }
      last_error = std::move(moved_in.error());
    }
  }
  remove_tree(staging);
  return common::fail(std::move(last_error).context("failed to replace stale index directory"));
}

}  // namespace pellum
