// Memory-bounded postings: the workers add documents to a shared map; when its estimated size reaches the
// limit, the map is written out as a sorted segment file and the build goes on with an empty one. At the end
// the segments and what is left in memory are merged into one ascending stream of keys and their ids. The
// map's shards (posting_table.h), the segment format (spill_segment.h) and the merge (postings_merge.h) live
// in files of their own.
//
//   pellum::SpillableIndex index(limit_bytes, std::move(spill_dir));
//   if (auto added = index.add_document(doc_id, sorted_hashes); !added) return fail(added.error());
//   auto merged = pellum::MergedPostingsIter::create(std::move(index));   // then: (*merged)->next() ...
//   // or, on several threads: (*merged)->merge_range(r, *scratch, emit) for every r below kMergeRanges
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "held_memory.h"
#include "posting_table.h"
#include "postings_stream.h"
#include "spill_segment.h"
#include "temp_dir.h"

namespace pellum {

// The postings of one build, shared by every worker of every pass.
class SpillableIndex {
 public:
  // `limit_bytes` is taken as given (the program keeps it at 64 MiB or more; tests use small limits), and so
  // is the size of each shard's sorted runs (tests use small ones).
  SpillableIndex(std::uint64_t limit_bytes, TempDir spill_dir, std::size_t run_ids = PostingTable::kRunIds);
  SpillableIndex(const SpillableIndex&) = delete;
  SpillableIndex& operator=(const SpillableIndex&) = delete;

  // Adds `doc_id` to the list of every hash (ascending and distinct), then spills when the estimate has
  // reached the limit. An error is that spill's: its postings are in no segment, so the build must fail.
  common::Status add_document(std::uint32_t doc_id, std::span<const std::uint32_t> hashes);

  // One worker's documents gathered shard by shard and added to the map a shard's batch at a time. A document
  // touches nearly every shard, and taking 64 locks for its few keys in each, on tables whose lines the other
  // workers had just written, cost 5 to 9% of a build's processor time; a batch of a few dozen documents
  // takes each lock once. A document is in the map once its batch is added, which is when its shard's batch is full
  // or the worker finishes; its spill comes then. Not shared between threads.
  //
  //   SpillableIndex::Batch batch(index);
  //   for each document: if (auto added = batch.add_document(id, hashes); !added) return fail(added.error());
  //   if (auto finished = batch.finish(); !finished) return fail(finished.error());   // before the merge
  class Batch {
   public:
    // Words (an id, a key count and the keys, per document) a shard's batch holds before it is added.
    static constexpr std::size_t kWords = 512;
    explicit Batch(SpillableIndex& index, std::size_t words = kWords);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // A batch left with documents not added would leave them out of the index without a word: the program
    // ends instead, unless an exception is on its way.
    ~Batch();

    // Adds the document's hashes (ascending and distinct) to its shards' batches, and each full batch to the
    // map; a document with many keys goes to the map at once. An error is a spill's.
    common::Status add_document(std::uint32_t doc_id, std::span<const std::uint32_t> hashes);
    // Adds every batch to the map; the first spill error, if any.
    common::Status finish();

   private:
    common::Status add_shard(std::size_t shard, std::unique_lock<std::mutex> lock);

    SpillableIndex& index_;
    const std::size_t words_;
    // Each shard's documents in the log's own form: id, key count, keys.
    std::vector<std::vector<std::uint32_t>> gathered_;
  };

  // Takes the whole map out and writes it as the next segment file; an empty map writes nothing.
  common::Status spill();

  // The most keys a worker adds to a shard under one taking of its lock (see add_document).
  static constexpr std::size_t kKeysPerLock = std::size_t{4} << 10;

  std::uint64_t estimated_bytes() const { return estimated_bytes_.load(); }
  std::uint64_t limit_bytes() const { return limit_bytes_; }
  // What the build holds beside the map, counted against the same limit: the map spills when its estimate
  // reaches the limit less that memory, but it always keeps a quarter of the limit, as spilling sooner than
  // that would only add segments.
  HeldMemory& held_beside() { return held_beside_; }
  std::uint64_t spill_point() const;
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

  // A log that fills a run is sorted by the worker that filled it after it has let go of the shard's lock:
  // sorted under the lock, it kept every other worker that came to the shard waiting, and at a high limit,
  // where a build takes hundreds of runs, those waits were most of what the default limit lost against a
  // low one. Until such a run is back in its table, the table may not be taken.
  struct MapShard {
    std::mutex mutex;
    PostingTable table;
    std::size_t runs_being_sorted = 0;
    std::condition_variable runs_sorted;
  };
  // Takes every shard's table out, one lock at a time, in key order, each once its runs being sorted are back;
  // the index goes on with empty tables.
  std::vector<PostingTable> take_tables();
  // Sorts the logs that add_document took out of full tables and puts each run back into its table.
  struct TakenLog {
    MapShard* shard;
    PostingTable::FullLog log;
  };
  void sort_taken_logs(std::vector<TakenLog>& logs);
  // What one call's additions brought: the estimate's growth and the logs they filled.
  struct Additions {
    std::uint64_t bytes = 0;
    std::vector<TakenLog> full_logs;
  };
  // Adds `keys` with `doc_id` to the shard's table, whose lock the caller holds, and takes the log out if that
  // filled it.
  void add_locked(MapShard& shard, std::span<const std::uint32_t> keys, std::uint32_t doc_id, Additions& into);
  // Makes the room the table asked for, if any, without the lock; the lock is let go either way.
  void make_room(MapShard& shard, std::unique_lock<std::mutex> lock);
  // Sorts the logs taken out, adds the growth to the estimate and spills when it has reached the limit.
  common::Status account(Additions& additions);
  // Calls visit(shard, keys) for each shard's run of the ascending `hashes`, in order.
  template <class F>
  void for_each_shard_run(std::span<const std::uint32_t> hashes, F&& visit);

  // Every generation of the map hashes with the same seed and sorts runs of the same size; kept apart so a
  // spill can read them unlocked.
  const SeededHash key_hash_;
  const std::size_t run_ids_;
  std::array<MapShard, kShards> shards_;
  std::atomic<std::uint64_t> estimated_bytes_{0};
  const std::uint64_t limit_bytes_;
  HeldMemory held_beside_;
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

}  // namespace pellum
