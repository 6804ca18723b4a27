// The postings map's shard: a count table of the keys and a log of the documents added, taken apart sorted
// when the map is spilled or merged. Also the fixed amounts by which the map's size estimate grows.
//
//   pellum::PostingTable table(pellum::SeededHash(seed), prefix);
//   estimate += table.add_all(sorted_keys_with_the_prefix, doc_id);
//   pellum::PostingTable::RunMerge merged(table.take_runs());   // the table in sorted runs, read merged:
//   while (merged.next()) use(merged.key(), merged.ids());       // keys ascending, each with its ids ascending
//   // a table behind a lock: add_all(keys, id, /*defer_full_log=*/true); when log_full(), take_full_log()
//   // under the lock, sort_log() outside it, and put_run() under it again before the table is taken
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "seeded_hash.h"

namespace pellum {

// Ends the program with `message`: a broken invariant leaves the postings in an unknown state.
[[noreturn]] void broken_invariant(const char* message);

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
constexpr std::uint64_t estimate_for_addition(bool key_is_new, std::uint32_t ids_before) {
  if (key_is_new) return kNewKeyBytes;
  if (ids_before < kEstimatedInlineIds) return kInlineIdBytes;
  if (ids_before == kEstimatedInlineIds) return kMoveToBufferBytes;
  return kBufferedIdBytes;
}

// The postings added to one shard of the map since its last spill, kept as two structures rather than a list
// per key:
//   - a count table, open addressing with linear probing, of 4-byte slots: a key's low bits and how many ids
//     its list holds, counted up to 5, all that the estimate needs to know; the top bits are the same for
//     every key of a shard;
//   - a log of the documents in the order of their addition: the id, the number of keys, the keys.
// A buffer per key put every id into a place of its own in memory, and those stores, with the 16-byte slots
// of such a map, missed the cache on nearly every addition; the log is written in order and the count table
// is a quarter of the size.
// Whenever the log holds `run_ids` ids it is taken apart into a sorted run of its own (its (key, id) pairs
// sorted by key, each key's ids then ascending) and starts again; a table shared under a lock lets the log
// be taken out and sorted outside the lock instead (take_full_log, sort_log, put_run). Taking the whole log apart only when the
// map was spilled or merged went through memory far larger than the cache at random, and at a high limit
// the whole map was taken apart after the last file while the workers had nothing left to do; a run's sort
// stays within a few MiB and happens while indexing. A table whose log never filled a run is taken apart
// whole: its keys are sorted and the log is read twice, to count each key's ids through the count table and
// then to put each id in its key's place. The count table is kept whole: the estimate needs every key's
// count since the last spill.
class PostingTable {
  struct LogBlock {
    std::unique_ptr<std::uint32_t[]> words;
    std::size_t used = 0;
    std::size_t capacity = 0;
  };

 public:
  // The entries of a table taken apart: keys ascending, each with its ids ascending.
  class Sorted {
   public:
    Sorted() = default;
    std::size_t size() const { return keys_.size(); }
    std::size_t id_count() const { return starts_.empty() ? 0 : starts_.back(); }
    std::uint32_t key(std::size_t entry) const { return keys_[entry]; }
    std::span<const std::uint32_t> ids(std::size_t entry) const {
      return {ids_.get() + starts_[entry], starts_[entry + 1] - starts_[entry]};
    }

   private:
    friend class PostingTable;
    std::vector<std::uint32_t> keys_;
    // Where each key's ids start in ids_, and their end after the last: 32 bits, as a run holds fewer than
    // 2^32 ids (kMostLogIds). Runs kept in memory until the merge hold a quarter fewer bytes than with 64.
    std::vector<std::uint32_t> starts_;
    // Not zeroed first: every place is written once.
    std::unique_ptr<std::uint32_t[]> ids_;
  };

  // A table's runs read key by key: each key once, ascending, with the ids of every run ascending. A spill
  // writes a table through it rather than merging the runs into one more copy of them first.
  class RunMerge {
   public:
    explicit RunMerge(std::vector<Sorted> runs);
    // Moves to the next key; false after the last.
    bool next();
    std::uint32_t key() const { return key_; }
    std::span<const std::uint32_t> ids() const { return ids_; }
    // Keys and ids over all runs, counting a key once for each run it is in.
    std::size_t entries() const { return entries_; }
    std::size_t id_count() const { return id_count_; }

   private:
    std::vector<Sorted> runs_;
    std::vector<std::size_t> next_;
    // (key, run) packed, smallest on top, one for every run with entries left.
    std::vector<std::uint64_t> heap_;
    std::size_t entries_ = 0;
    std::size_t id_count_ = 0;
    std::uint32_t key_ = 0;
    std::span<const std::uint32_t> ids_;
    // A key's ids gathered from several runs.
    std::vector<std::uint32_t> gathered_;
    // Runs whose last key is the current one, freed when the merge moves on.
    std::vector<std::uint32_t> read_through_;
  };

  // The bits at the top of a key that every key of one table shares: `prefix`.
  static constexpr int kPrefixBits = 6;

  // The ids a log holds before it is taken apart into a run: 2 MiB of pairs to sort.
  static constexpr std::size_t kRunIds = std::size_t{1} << 18;

  // A log is taken apart before it holds this many ids, even when its owner defers it, and a run is never
  // longer: a document brings fewer than 2^26 keys to a table (distinct keys under one prefix), so every run
  // holds fewer than 2^32 ids.
  static constexpr std::size_t kMostLogIds = std::size_t{1} << 31;

  explicit PostingTable(SeededHash hash = SeededHash(0), std::uint32_t prefix = 0, std::size_t run_ids = kRunIds)
      : multiplier_(hash(0) | 1), prefix_(prefix), run_ids_(std::min(run_ids, kMostLogIds)) {}
  PostingTable(PostingTable&& other) noexcept;
  PostingTable& operator=(PostingTable&& other) noexcept;
  PostingTable(const PostingTable&) = delete;
  PostingTable& operator=(const PostingTable&) = delete;

  // The two buffers a log's (key, id) pairs are sorted through, kept by a thread that takes several logs
  // apart in a row (a spill's or a merge's sorting threads, a worker whose document filled several logs).
  // Grown to the largest log sorted through them.
  class SortBuffers {
   public:
    void reserve(std::size_t pairs);
    std::size_t capacity() const { return capacity_; }

   private:
    friend class PostingTable;
    std::unique_ptr<std::uint64_t[]> pairs_;
    std::unique_ptr<std::uint64_t[]> spare_;
    std::size_t capacity_ = 0;
  };

  // A log that filled a run, taken out of its table to be sorted without the table's lock (sort_log), while
  // other threads go on adding to the table; the run then goes to the place the table keeps for it
  // (put_run). Until then the table's runs are incomplete: its owner must not take them apart.
  class FullLog {
   public:
    std::size_t run() const { return run_; }

   private:
    friend class PostingTable;
    std::vector<LogBlock> blocks_;
    std::size_t ids_ = 0;
    std::size_t run_ = 0;
  };

  // The zeroed slots of a doubled count table, made by a worker without the table's lock. Every page of a
  // table doubled under the lock was faulted in by the counts that followed, one random page after another,
  // each fault in the kernel for microseconds: a large table's growth held its shard for tens of
  // milliseconds while every other worker came to wait at it.
  class Room {
   public:
    Room() = default;
    // Zeroed slots with every page touched; none for a capacity of 0.
    explicit Room(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }

   private:
    friend class PostingTable;
    std::unique_ptr<std::uint32_t[], void (*)(void*)> slots_{nullptr, std::free};
    std::size_t capacity_ = 0;
  };
  // The capacity of the room to make when a table of this size or more is 13/16 full; 0 when it needs none
  // now (small, growing, asked already). Late, because the shards fill alike and all double at about the
  // same time: asked at 3/4, the tables left in that last eighth at the end held twice the slots, 130 MB
  // more at the peak of a default build of gcc; a sixteenth of a large table is still thousands of keys,
  // more than the others add while the room is made. Asked under the lock; the asker makes the room and gives
  // it with give_room, under the lock again.
  std::size_t ask_room();
  // Grows into the room when it is still the doubled size of the table; drops it otherwise (a spill took
  // the table, or it grew meanwhile).
  void give_room(Room room);

  // Appends `id` to the list of every key (distinct, each with the table's prefix) and returns what that adds
  // to the size estimate. When the log then holds a run's ids, it is taken apart here, unless
  // `defer_full_log`: the caller then takes it out (take_full_log) and sorts it outside its lock.
  std::uint64_t add_all(std::span<const std::uint32_t> keys, std::uint32_t id, bool defer_full_log = false);
  bool log_full() const { return log_ids_ >= run_ids_; }
  // Takes the log out and keeps the place of its run among the table's runs; the log starts again.
  FullLog take_full_log();
  // Sorts a taken log into its run (keys ascending, each with its ids ascending), needing no table.
  static Sorted sort_log(FullLog&& log, SortBuffers& buffers);
  // Puts a sorted run into the place kept for it by take_full_log.
  void put_run(std::size_t run, Sorted&& sorted);

  // Distinct keys, and ids over all keys.
  std::size_t size() const { return size_; }
  std::size_t id_count() const { return id_count_; }
  bool empty() const { return size_ == 0; }
  void swap(PostingTable& other) noexcept;

  // Hands the entries over as sorted runs, each key in any number of them, with ids of one key in an earlier
  // run added earlier; the table is left empty. A log left to take apart is sorted through `buffers` when
  // given. Read key by key through RunMerge.
  std::vector<Sorted> take_runs(SortBuffers* buffers = nullptr);

 private:
  struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
  };
  // A slot: the key's low bits above kCountBits bits of count (1 to kMaxCount); 0 is a free slot.
  static constexpr int kCountBits = 3;
  static constexpr std::uint32_t kMaxCount = kEstimatedInlineIds + 1;
  static constexpr std::uint32_t kCountMask = (1u << kCountBits) - 1;
  static constexpr std::uint32_t kLowKeyMask = (std::uint32_t{1} << (32 - kPrefixBits)) - 1;
  static_assert(32 - kPrefixBits + kCountBits <= 32 && kMaxCount < (1u << kCountBits));
  // Slots are never more than 7/8 full, which keeps probe runs short with linear probing.
  static constexpr std::size_t kMaxLoadNumerator = 7;
  static constexpr std::size_t kMaxLoadDenominator = 8;
  static constexpr std::size_t kFirstCapacity = 16;
  // The log's blocks hold this many words; a document with more keys for one table has a block of its own.
  static constexpr std::size_t kLogBlockWords = std::size_t{16} << 10;

  // The smallest table whose room is made outside the lock: growing a smaller one costs less than the trip.
  static constexpr std::size_t kRoomOutsideLockSlots = std::size_t{1} << 15;

  // Doubles the count table, into `room` when it has the doubled size; the new key whose count found it full
  // goes into the new one. The slots move over from the old table a few at a time with every key counted
  // afterwards (move_slots), not all at once: moved at once, a large shard's growth held its lock for tens of
  // milliseconds, and as every document touches nearly every shard, all workers waited for it; at a high
  // limit, where the tables grow large, those waits were a tenth of a build.
  void grow(Room room);
  // Moves up to `count` slots of the old table over; the old table goes once every slot has moved.
  void move_slots(std::size_t count);
  void finish_growth() { move_slots(old_capacity_); }
  // A key's home slot is the top bits of its product with the table's odd multiplier, as many bits as the
  // table has slots (multiply-shift hashing, universal for a random multiplier). One multiplication where a
  // full mix of the key took several: every key added is hashed again for its prefetch, its count, and when
  // the table is taken apart. The product does not depend on the table's size, so it is computed once per
  // key, and a doubled table's slots for a key are the old one's and the next: growth moves slots in order.
  std::uint64_t spread(std::uint32_t key) const { return std::uint64_t{key} * multiplier_; }
  std::size_t home_of(std::uint64_t spread) const { return static_cast<std::size_t>(spread >> shift_); }
  // Counts the id in the key's slot (its spread given) and returns what the estimate grows by.
  std::uint64_t count(std::uint32_t key, std::uint64_t spread);
  void append_to_log(std::span<const std::uint32_t> keys, std::uint32_t id);
  // Takes the log apart into the next run; the log starts again.
  void freeze_log(SortBuffers* buffers = nullptr);
  // Where each document of a log starts (its id, its number of keys, its keys), in the order of the ids.
  // Workers add documents to a table in about, not exactly, the order of their ids; reading the log in this
  // order puts each key's ids in place ascending. Sorting each key's ids afterwards instead looked at every
  // key and, with several workers, sorted thousands of lists.
  static std::vector<std::uint32_t*> documents_by_id(const std::vector<LogBlock>& log);
  // Every (key, id) pair of the log, sorted by key, in buffers.pairs_.
  static void sort_log_pairs(const std::vector<LogBlock>& log, std::size_t ids, SortBuffers& buffers);
  // The whole table, never taken apart into runs, as one run. The count table is at hand and as small as the
  // log, so each key's ids are counted through it and then put in place: no pairs to sort, no buffers the size
  // of the log for every spill.
  Sorted sort_log_by_counting();

  std::uint64_t multiplier_;
  std::uint32_t prefix_ = 0;
  // Zeroed memory is a table of free slots.
  std::unique_ptr<std::uint32_t[], FreeDeleter> slots_;
  std::size_t capacity_ = 0;
  // 64 minus the bits of a slot's number (capacity_ is a power of two); 64 while there is no table. Not an
  // int: stores into the slots (unsigned) could change an int, which the compiler would then read again.
  std::size_t shift_ = 64;
  // While the table grows: the old table, whose slots below moved_ are in the new one already. Slots are
  // never cleared in it, so that the probe runs of the keys not moved yet stay whole.
  std::unique_ptr<std::uint32_t[], FreeDeleter> old_slots_;
  std::size_t old_capacity_ = 0;
  std::size_t moved_ = 0;
  // Whether a worker is making the room for the next growth.
  bool room_asked_ = false;
  std::size_t size_ = 0;
  std::size_t run_ids_ = kRunIds;
  std::vector<LogBlock> log_;
  // Ids in the log, and in the table (log and runs).
  std::size_t log_ids_ = 0;
  std::size_t id_count_ = 0;
  std::vector<Sorted> runs_;
};

}  // namespace pellum
