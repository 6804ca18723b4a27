// The k-way merge of a build's spill segments and the map left in memory: each key once, ascending, with the
// sorted union of its ids; read in order, or range by range on several threads.
//
//   auto merged = pellum::MergedPostingsIter::create(std::move(index), &pool);   // then: (*merged)->next() ...
//   // or, on several threads: (*merged)->merge_range(r, *scratch, emit) for every r below kMergeRanges
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"
#include "pool.h"
#include "postings_stream.h"
#include "spillable_index.h"

namespace pellum {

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
  // A run's entries in one range: those from begin to end.
  struct MemoryStretch {
    const PostingTable::Sorted* run = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  MergedPostingsIter();
  // Called once for every range when its merge is over: the last range of a shard frees that shard's map.
  void finish_range(std::size_t range);

  // Declared first so that it is destroyed last, once every segment file is closed.
  TempDir spill_dir_;
  std::vector<SegmentSource> segments_;
  // The map left in memory, shard by shard in key order, each shard in sorted runs; each range's stretches of
  // them are those from memory_range_starts_[range] to memory_range_starts_[range + 1].
  std::vector<std::vector<PostingTable::Sorted>> memory_;
  std::vector<MemoryStretch> memory_stretches_;
  std::vector<std::size_t> memory_range_starts_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> shard_ranges_left_;
  // The stream read through next(): the range being read and its cursor.
  std::unique_ptr<Scratch> sequential_;
  std::size_t next_range_ = 0;
  bool in_range_ = false;
  bool failed_ = false;
};

}  // namespace pellum
