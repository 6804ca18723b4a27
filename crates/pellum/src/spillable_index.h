// Memory-bounded postings: the workers add documents to a shared map; when its estimated size reaches the
// limit, the map is written out as a sorted segment file and the build goes on with an empty one. At the end
// the segments and what is left in memory are merged into one ascending stream of keys and their ids.
//
//   pellum::SpillableIndex index(limit_bytes, std::move(spill_dir));
//   if (auto added = index.add_document(doc_id, sorted_hashes); !added) return fail(added.error());
//   auto merged = pellum::MergedPostingsIter::create(std::move(index));   // then: (*merged)->next() ...
//   // or, on several threads: (*merged)->merge_range(r, *scratch, emit) for every r below kMergeRanges
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "pool.h"
#include "postings_stream.h"
#include "temp_dir.h"

namespace pellum {

// A list of document ids in 12 bytes: up to 2 ids in place, more in a buffer whose size follows from the
// length (4 ids, then the next power of two), so the list keeps no capacity of its own. Segment records are
// read into one; most hold a few ids, and those cost no allocation.
class PostingList {
 public:
  static constexpr std::uint32_t kInlineCapacity = 2;
  static constexpr std::uint32_t kFirstBufferCapacity = 4;

  PostingList() noexcept = default;
  PostingList(PostingList&& other) noexcept;
  PostingList& operator=(PostingList&& other) noexcept;
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;
  ~PostingList() { release_buffer(); }

  // The room a list of `size` ids has: in place up to kInlineCapacity, else a buffer of kFirstBufferCapacity
  // or the next power of two (the largest count for lists past 2^31 ids).
  static std::uint32_t capacity_for(std::uint32_t size);

  void push_back(std::uint32_t id);
  // Makes room for `count` more ids and counts them; the caller fills them in.
  std::uint32_t* extend_uninitialized(std::uint32_t count);

  std::uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint32_t capacity() const { return capacity_for(size_); }
  bool is_inline() const { return size_ <= kInlineCapacity; }

  std::uint32_t* data() { return is_inline() ? words_ : heap_ids(); }
  const std::uint32_t* data() const { return is_inline() ? words_ : heap_ids(); }
  std::span<const std::uint32_t> ids() const { return {data(), size_}; }
  std::uint32_t* begin() { return data(); }
  std::uint32_t* end() { return data() + size_; }

 private:
  // The buffer's address is kept in the two id words rather than in a pointer member, which would align the
  // list to 8 bytes and make it 16.
  std::uint32_t* heap_ids() const {
    std::uint32_t* buffer;
    std::memcpy(&buffer, words_, sizeof buffer);
    return buffer;
  }
  void set_heap(std::uint32_t* buffer) { std::memcpy(words_, &buffer, sizeof buffer); }
  void release_buffer() noexcept;
  // Moves the ids to a buffer of `capacity` ids.
  void grow_to(std::uint32_t capacity);

  std::uint32_t size_ = 0;
  // The ids while they are in place, else the buffer's address.
  std::uint32_t words_[kInlineCapacity] = {};
};
static_assert(sizeof(std::uint32_t*) <= sizeof(std::uint32_t[PostingList::kInlineCapacity]));
static_assert(sizeof(PostingList) == 12 && alignof(PostingList) == 4);

// What the estimate of the map's size grows by for one id added, by the state of its list before the
// addition. These are fixed amounts per id, computed without asking the allocator, so that the estimate stays
// cheap to keep under the lock, the same on every machine, and a repository spills at the same points
// whatever the map's layout. They price an entry as a slot with four ids in place and then a buffer of eight;
// the map itself (PostingTable) takes less than that, so the estimate errs high.
inline constexpr std::uint32_t kEstimatedInlineIds = 4;
inline constexpr std::uint64_t kNewKeyBytes = 76;          // a map entry with its in-place list
inline constexpr std::uint64_t kInlineIdBytes = 0;         // ids 2 to 4
inline constexpr std::uint64_t kMoveToBufferBytes = 32;    // the fifth id: a buffer of 8 ids
inline constexpr std::uint64_t kBufferedIdBytes = 4;       // every later id
std::uint64_t estimate_for_addition(bool key_is_new, std::uint32_t ids_before);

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

// Hashes a 32-bit key with a per-map random seed. File contents choose the n-gram hashes, so an unseeded
// (identity) hash would let a crafted repository pile its keys into one run of slots.
class SeededKeyHash {
 public:
  explicit SeededKeyHash(std::uint64_t seed = 0) noexcept : seed_(seed) {}
  std::size_t operator()(std::uint32_t key) const noexcept {
    std::uint64_t z = static_cast<std::uint64_t>(key) ^ seed_;
    z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdULL;
    z = (z ^ (z >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    return static_cast<std::size_t>(z ^ (z >> 33));
  }

 private:
  std::uint64_t seed_;
};

// The postings added to one shard of the map since its last spill, kept as two structures rather than a list
// per key:
//   - a count table, open addressing with linear probing, of 4-byte slots: a key's low bits and how many ids
//     its list holds, counted up to 5, all that the estimate needs to know; the top bits are the same for
//     every key of a shard;
//   - a log of the documents in the order of their addition: the id, the number of keys, the keys.
// A buffer per key put every id into a place of its own in memory, and those stores, with the 16-byte slots
// of such a map, missed the cache on nearly every addition; the log is written in order and the count table
// is a quarter of the size. A spill turns the log into (key, id) pairs and sorts them by key, stably, so each
// key's ids come out in the order of their addition and are then sorted.
class PostingTable {
 public:
  // The entries of a table taken apart: keys ascending, each with its ids ascending.
  class Sorted {
   public:
    Sorted() = default;
    std::size_t size() const { return keys_.size(); }
    std::uint32_t key(std::size_t entry) const { return keys_[entry]; }
    std::span<const std::uint32_t> ids(std::size_t entry) const {
      return std::span(ids_).subspan(starts_[entry], starts_[entry + 1] - starts_[entry]);
    }

   private:
    friend class PostingTable;
    std::vector<std::uint32_t> keys_;
    // Where each key's ids start in ids_, and their end after the last.
    std::vector<std::size_t> starts_;
    std::vector<std::uint32_t> ids_;
  };

  // The bits at the top of a key that every key of one table shares: `prefix`.
  static constexpr int kPrefixBits = 6;

  explicit PostingTable(SeededKeyHash hash = SeededKeyHash(), std::uint32_t prefix = 0)
      : hash_(hash), prefix_(prefix) {}
  PostingTable(PostingTable&& other) noexcept;
  PostingTable& operator=(PostingTable&& other) noexcept;
  PostingTable(const PostingTable&) = delete;
  PostingTable& operator=(const PostingTable&) = delete;

  // Appends `id` to the list of every key (distinct, each with the table's prefix) and returns what that adds
  // to the size estimate.
  std::uint64_t add_all(std::span<const std::uint32_t> keys, std::uint32_t id);

  // Distinct keys, and ids over all keys.
  std::size_t size() const { return size_; }
  std::size_t id_count() const { return id_count_; }
  bool empty() const { return size_ == 0; }
  void swap(PostingTable& other) noexcept;

  // Hands the entries over sorted; the table is left empty.
  Sorted take_sorted();

 private:
  struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
  };
  // A slot: the key's low bits above kCountBits bits of count (1 to kMaxCount); 0 is a free slot.
  static constexpr int kCountBits = 3;
  static constexpr std::uint32_t kMaxCount = kEstimatedInlineIds + 1;
  static constexpr std::uint32_t kLowKeyMask = (std::uint32_t{1} << (32 - kPrefixBits)) - 1;
  static_assert(32 - kPrefixBits + kCountBits <= 32 && kMaxCount < (1u << kCountBits));
  // Slots are never more than 7/8 full, which keeps probe runs short with linear probing.
  static constexpr std::size_t kMaxLoadNumerator = 7;
  static constexpr std::size_t kMaxLoadDenominator = 8;
  static constexpr std::size_t kFirstCapacity = 16;
  // The log's blocks hold this many words; a document with more keys for one table has a block of its own.
  static constexpr std::size_t kLogBlockWords = std::size_t{16} << 10;

  struct LogBlock {
    std::unique_ptr<std::uint32_t[]> words;
    std::size_t used = 0;
    std::size_t capacity = 0;
  };

  void grow();
  std::size_t home_slot(std::uint32_t key) const { return hash_(key) & (capacity_ - 1); }
  // Counts the id in the key's slot and returns what the estimate grows by.
  std::uint64_t count(std::uint32_t key);
  void append_to_log(std::span<const std::uint32_t> keys, std::uint32_t id);

  SeededKeyHash hash_;
  std::uint32_t prefix_ = 0;
  // Zeroed memory is a table of free slots.
  std::unique_ptr<std::uint32_t[], FreeDeleter> slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::vector<LogBlock> log_;
  std::size_t id_count_ = 0;
};

// The postings of one build, shared by every worker of every pass.
class SpillableIndex {
 public:
  // `limit_bytes` is taken as given (the program keeps it at 64 MiB or more; tests use small limits).
  SpillableIndex(std::uint64_t limit_bytes, TempDir spill_dir);
  SpillableIndex(const SpillableIndex&) = delete;
  SpillableIndex& operator=(const SpillableIndex&) = delete;

  // Adds `doc_id` to the list of every hash (ascending and distinct), then spills when the estimate has
  // reached the limit. An error is that spill's: its postings are in no segment, so the build must fail.
  common::Status add_document(std::uint32_t doc_id, std::span<const std::uint32_t> hashes);

  // Takes the whole map out and writes it as the next segment file; an empty map writes nothing.
  common::Status spill();

  std::uint64_t estimated_bytes() const { return estimated_bytes_.load(); }
  std::uint64_t limit_bytes() const { return limit_bytes_; }
  // Segment numbers taken so far (a failed spill has taken one as well).
  std::uint64_t segments_started() const { return segment_counter_.load(); }
  // The finished segments, in the order in which their writing finished.
  std::vector<std::filesystem::path> segment_paths() const;
  std::vector<SpillSegment> segments() const;
  const std::filesystem::path& spill_dir() const { return spill_dir_.path(); }

 private:
  friend class MergedPostingsIter;

  // The map is split by the top bits of the key into shards, each behind a mutex of its own, so workers
  // adding documents at once seldom wait for each other; a single lock around the whole map made the
  // insertions of every worker take turns. A document's hashes arrive sorted, so it takes each shard's
  // lock at most once, and the shards in order hold the keys in order.
  static constexpr int kShardBits = PostingTable::kPrefixBits;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  static std::size_t shard_of(std::uint32_t key) { return key >> (32 - kShardBits); }
  struct MapShard {
    std::mutex mutex;
    PostingTable table;
  };
  // Takes every shard's table out, one lock at a time, in key order; the index goes on with empty tables.
  std::vector<PostingTable> take_tables();
  // Calls visit(shard, keys) for each shard's run of the ascending `hashes`, in order.
  template <class F>
  void for_each_shard_run(std::span<const std::uint32_t> hashes, F&& visit);

  // Every generation of the map hashes with the same seed; kept apart so a spill can read it unlocked.
  const SeededKeyHash key_hash_;
  std::array<MapShard, kShards> shards_;
  std::atomic<std::uint64_t> estimated_bytes_{0};
  const std::uint64_t limit_bytes_;
  std::atomic<std::uint64_t> segment_counter_{0};
  mutable std::mutex segments_mutex_;
  // The finished segments with where their ranges start, kept here rather than in the files, whose layout
  // other readers know.
  std::vector<SpillSegment> segments_;
  // The first spill that failed: its postings are lost, so no merge may be made from this index, whatever
  // became of the error that add_document returned.
  std::optional<common::Error> failed_spill_;
  TempDir spill_dir_;
};

// One spilled key: the key and its ascending, distinct ids.
struct SegmentRecord {
  std::uint32_t key = 0;
  PostingList ids;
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

  // The next record, or nothing once the record count is used up (whatever follows is never read).
  common::Result<std::optional<SegmentRecord>> next_record();
  std::uint32_t records_left() const { return records_left_; }

  // The same in two steps, without a list of its own: the next head, then its ids appended to `out`.
  common::Result<std::optional<RecordHead>> next_head();
  common::Status append_ids(std::uint32_t count, std::vector<std::uint32_t>& out);

 private:
  friend class MergedPostingsIter;
  friend class RangeCursor;
  class File;
  SpillSegmentReader(std::unique_ptr<File> file, std::uint32_t records);

  std::unique_ptr<File> file_;
  std::uint32_t records_left_ = 0;
};

// The postings of one merge range, read from every segment's stretch of it and from the map left in memory.
class RangeCursor;

// The k-way merge of every segment and the map left in memory: each key once, ascending, with the sorted
// union of its ids. It owns the spill directory and removes it, after closing every segment, when dropped.
// Read through next(), or range by range, on several threads at once, through ranges().
class MergedPostingsIter final : public PostingsStream, public PostingsRanges {
 public:
  // Ends `index` (run once every worker has finished): takes its segment list, map and spill directory, opens
  // every segment and reads its first record. On failure the spill directory is already removed. With a pool,
  // the map's shards are sorted on its threads.
  static common::Result<std::unique_ptr<MergedPostingsIter>> create(SpillableIndex&& index,
                                                                    ThreadPool* pool = nullptr);

  ~MergedPostingsIter() override;

  common::Result<bool> next() override;
  std::uint32_t key() const override;
  std::span<const std::uint32_t> ids() const override;
  PostingsRanges* ranges() override { return this; }

  std::size_t range_count() const override { return kMergeRanges; }
  std::unique_ptr<Scratch> make_scratch() const override;
  common::Status merge_range(std::size_t range, Scratch& scratch, const EmitPosting& emit) override;

 private:
  friend class RangeCursor;
  struct SegmentSource;
  struct MemoryRange {
    std::size_t shard = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  MergedPostingsIter();
  // Called once for every range when its merge is over: the last range of a shard frees that shard's map.
  void finish_range(std::size_t range);

  // Declared first so that it is destroyed last, once every segment file is closed.
  TempDir spill_dir_;
  std::vector<SegmentSource> segments_;
  // The map left in memory, shard by shard in key order, and each range's stretch of it.
  std::vector<PostingTable::Sorted> memory_;
  std::vector<MemoryRange> memory_ranges_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> shard_ranges_left_;
  // The stream read through next(): the range being read and its cursor.
  std::unique_ptr<Scratch> sequential_;
  std::size_t next_range_ = 0;
  bool in_range_ = false;
  bool failed_ = false;
};

}  // namespace pellum
