// The spill segment format: a segment file is a record count, then records in ascending key order, each a key,
// an id count and that many ascending ids, all little-endian 32-bit words. Written by SegmentWriter, read
// back by SpillSegmentReader, whole or one merge range's stretch at a time, with positioned reads so that
// several threads can share one open file.
//
//   auto file = common::File::open(path, common::FileMode::kCreateTruncate);
//   pellum::SegmentWriter writer(std::move(*file));
//   writer.put_u32(records); writer.put_record(key, ids); ... writer.flush(); writer.close();
//   auto reader = pellum::SpillSegmentReader::open(path);   // then next_head() and append_ids() per record
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "os_file.h"

namespace pellum {

// Segment files are written, and read whole by SpillSegmentReader::open, through buffers of this size: large
// enough that the per-call cost of the system vanishes. The merge reads through kMergeReadBudgetBytes instead.
inline constexpr std::size_t kSegmentBufferBytes = 1 << 20;

// The merge cuts the key space into this many ranges by the top bits of the key. A segment is written in
// key order, so each range is one stretch of every segment file, and the ranges can be merged on separate
// threads. Many more ranges than threads keep the work balanced and each range's encoded output small.
inline constexpr int kMergeRangeBits = 12;
inline constexpr std::size_t kMergeRanges = std::size_t{1} << kMergeRangeBits;
inline std::size_t merge_range_of(std::uint32_t key) { return key >> (32 - kMergeRangeBits); }

// What one thread of the merge reads of all segments at once: a fixed total split among the segments, so the
// buffers do not grow with their number (until each is down to kMinSourceBufferBytes, past 256 segments). A
// buffer is never larger than the range's stretch of its segment.
inline constexpr std::size_t kMergeReadBudgetBytes = 1 << 20;
inline constexpr std::size_t kMinSourceBufferBytes = 4 << 10;

// A finished segment file and where every merge range starts in it, noted while it was written.
struct SpillSegment {
  std::filesystem::path path;
  std::uint32_t records = 0;
  // kMergeRanges + 1 entries each: the byte offset of range r's first record, and the number of records before
  // it; the last entry is the end of the records.
  std::vector<std::uint64_t> range_offsets;
  std::vector<std::uint32_t> range_records;
};

// "segment_" + n zero-padded to at least 8 digits + ".bin".
std::string segment_file_name(std::uint64_t segment_number);

// A segment file being written, through one buffer.
class SegmentWriter {
 public:
  explicit SegmentWriter(common::File file)
      : file_(std::move(file)), buffer_(std::make_unique_for_overwrite<std::byte[]>(kSegmentBufferBytes)) {}

  common::Status put(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::byte*>(data);
    while (length > 0) {
      if (used_ == kSegmentBufferBytes) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
      const std::size_t take = std::min(length, kSegmentBufferBytes - used_);
      std::memcpy(buffer_.get() + used_, bytes, take);
      used_ += take;
      bytes += take;
      length -= take;
    }
    return {};
  }
  common::Status put_u32(std::uint32_t value) { return put(&value, sizeof value); }
  // One record: the key, the count and the ids. Most records are a few ids, and copying them straight into
  // the buffer when it has room keeps the spill's single writing thread short.
  common::Status put_record(std::uint32_t key, std::span<const std::uint32_t> ids) {
    const auto count = static_cast<std::uint32_t>(ids.size());
    const std::size_t length = 2 * sizeof(std::uint32_t) + sizeof(std::uint32_t) * ids.size();
    if (length > kSegmentBufferBytes - used_) {
      if (auto ok = put_u32(key); !ok) return ok;
      if (auto ok = put_u32(count); !ok) return ok;
      return put(ids.data(), sizeof(std::uint32_t) * ids.size());
    }
    std::byte* at = buffer_.get() + used_;
    std::memcpy(at, &key, sizeof key);
    std::memcpy(at + sizeof key, &count, sizeof count);
    std::memcpy(at + 2 * sizeof(std::uint32_t), ids.data(), sizeof(std::uint32_t) * ids.size());
    used_ += length;
    return {};
  }

  common::Status flush() {
    auto written = file_.write_all({buffer_.get(), used_});
    used_ = 0;
    return written;
  }
  common::Status close() { return file_.close(); }

 private:
  common::File file_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t used_ = 0;
};

// The head of a segment record: its key and how many ids follow.
struct RecordHead {
  std::uint32_t key = 0;
  std::uint32_t count = 0;
};

// Reads the records of one segment file back in the order they were written: the whole file, or the stretch
// of one merge range. A file that ends before its record count says it should is an error, never a shorter
// stream.
class SpillSegmentReader {
 public:
  // Opens the file and reads its record count.
  static common::Result<SpillSegmentReader> open(const std::filesystem::path& path);

  SpillSegmentReader(SpillSegmentReader&&) noexcept;
  SpillSegmentReader& operator=(SpillSegmentReader&&) noexcept;
  ~SpillSegmentReader();

  std::uint32_t records_left() const { return records_left_; }

  // The next record in two steps: its head, or nothing once the record count is used up (whatever follows is
  // never read); then its ids appended to `out`.
  common::Result<std::optional<RecordHead>> next_head();
  common::Status append_ids(std::uint32_t count, std::vector<std::uint32_t>& out);
  // Instead of append_ids: the record's ids where they lie in the reader's buffer, when it holds all of them,
  // valid until the reader's next call; nothing (and nothing taken) otherwise. The merge hands most lists on
  // from there, where copying them cost more than merging them.
  std::optional<std::span<const std::uint32_t>> view_ids(std::uint32_t count);

 private:
  friend class MergedPostingsIter;
  friend class RangeCursor;
  class File;
  SpillSegmentReader(std::unique_ptr<File> file, std::uint32_t records);

  std::unique_ptr<File> file_;
  std::uint32_t records_left_ = 0;
};

// Reads the bytes [position, end) of a segment file through a buffer, with positioned reads: the merge's
// threads share one open file per segment, each reading its own ranges. The buffer is of words, as the file
// is, so that ids can be used where they lie in it.
class SpillSegmentReader::File {
 public:
  // Reads a file of its own from the start, through a buffer of its own.
  File(common::File file, std::filesystem::path path)
      : owned_file_(std::move(file)),
        file_(&owned_file_),
        owned_path_(std::move(path)),
        path_(&owned_path_),
        owned_buffer_(std::make_unique_for_overwrite<std::uint32_t[]>(kSegmentBufferBytes / sizeof(std::uint32_t))),
        buffer_(owned_buffer_.get(), kSegmentBufferBytes / sizeof(std::uint32_t)) {}
  // Reads a stretch of a file that the merge keeps open, through part of the merge's buffer; the path is the
  // merge's too.
  File(const common::File& file, const std::filesystem::path& path, std::uint64_t position, std::uint64_t end,
       std::span<std::uint32_t> buffer) {
    read_stretch(file, path, position, end, buffer);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Turns this reader of a stretch to another one. The merge reads thousands of ranges on every thread, and
  // making a reader per range and segment kept the threads waiting on the allocator's lock.
  void read_stretch(const common::File& file, const std::filesystem::path& path, std::uint64_t position,
                    std::uint64_t end, std::span<std::uint32_t> buffer) {
    file_ = &file;
    path_ = &path;
    position_ = position;
    end_ = end;
    buffer_ = buffer;
    begin_ = 0;
    filled_ = 0;
  }

  // Fills `out` completely; a file or stretch that ends first is an error.
  common::Status read_exact(void* out, std::size_t length) {
    auto* bytes = static_cast<std::byte*>(out);
    while (length > 0) {
      if (begin_ == filled_) {
        if (auto ok = fill(); !ok) return ok;
      }
      const std::size_t take = std::min(length, filled_ - begin_);
      std::memcpy(bytes, std::as_bytes(buffer_).data() + begin_, take);
      begin_ += take;
      bytes += take;
      length -= take;
    }
    return {};
  }

  // The next `count` words where they lie in the buffer, taken, when the buffer holds all of them on word
  // boundaries (it does unless a read ended within a word); nothing otherwise.
  std::optional<std::span<const std::uint32_t>> view_words(std::size_t count) {
    if (begin_ % sizeof(std::uint32_t) != 0 || (filled_ - begin_) / sizeof(std::uint32_t) < count) return std::nullopt;
    const auto words = std::span<const std::uint32_t>(buffer_).subspan(begin_ / sizeof(std::uint32_t), count);
    begin_ += count * sizeof(std::uint32_t);
    return words;
  }

 private:
  common::Status fill();

  common::File owned_file_;
  const common::File* file_ = nullptr;
  std::filesystem::path owned_path_;
  const std::filesystem::path* path_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint64_t end_ = std::numeric_limits<std::uint64_t>::max();
  std::unique_ptr<std::uint32_t[]> owned_buffer_;
  std::span<std::uint32_t> buffer_;
  // The bytes of the buffer read from the file, and the first of them not yet taken.
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
};

// Defined here, after the file reader, so that the merge's calls for every record are inlined.
inline common::Result<std::optional<RecordHead>> SpillSegmentReader::next_head() {
  if (records_left_ == 0) return std::nullopt;
  RecordHead head;
  if (auto in_buffer = file_->view_words(2)) {
    head = RecordHead{(*in_buffer)[0], (*in_buffer)[1]};
  } else {
    std::uint32_t words[2];
    if (auto read = file_->read_exact(words, sizeof words); !read) return common::fail(std::move(read.error()));
    head = RecordHead{words[0], words[1]};
  }
  --records_left_;
  return head;
}

inline std::optional<std::span<const std::uint32_t>> SpillSegmentReader::view_ids(std::uint32_t count) {
  return file_->view_words(count);
}

}  // namespace pellum
