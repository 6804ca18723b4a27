#include "spillable_index.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <thread>

#include "os_path.h"
#include "os_random.h"
#include "pool.h"
#include "scarce_resources.h"

namespace pellum {

SpillableIndex::SpillableIndex(std::uint64_t limit_bytes, TempDir spill_dir, std::size_t run_ids)
    : key_hash_(common::os_random_u64()), run_ids_(run_ids), limit_bytes_(limit_bytes),
      spill_dir_(std::move(spill_dir)) {
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    shards_[shard].table = PostingTable(key_hash_, static_cast<std::uint32_t>(shard), run_ids_);
  }
}

std::vector<PostingTable> SpillableIndex::take_tables() {
  std::vector<PostingTable> tables;
  tables.reserve(kShards);
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    tables.emplace_back(key_hash_, static_cast<std::uint32_t>(shard), run_ids_);
    MapShard& from = shards_[shard];
    std::unique_lock lock(from.mutex);
    from.runs_sorted.wait(lock, [&] { return from.runs_being_sorted == 0; });
    tables.back().swap(from.table);
  }
  return tables;
}

namespace {

// Sorts a spill's tables on threads of its own, one fewer than the processors the process may run on, which
// take the tables in key order, while the spilling worker writes each part as soon as it is sorted. Sorting
// and writing each took about half of a spill; one after the other, the last spill of a build kept the other
// workers, out of files, waiting for both.
//
// The helpers stay at most one table each ahead of the writer: sorted parts waiting to be written are
// memory the spill holds on top of the map it took, and with no bound the helpers, quicker than one
// writer, held nearly the whole map twice over, once taken and once sorted.
//
// A helper that fails (no memory to sort with) hands its exception to the writer, which throws it from take();
// a helper the system will not start fails the constructor once the ones started have stopped.
class SortInBackground {
 public:
  explicit SortInBackground(std::vector<PostingTable>& tables)
      : tables_(tables), parts_(tables.size()), sorted_(tables.size(), false),
        ahead_(std::max<std::size_t>(ThreadPool::available_processors(), 2) - 1) {
    try {
      for (std::size_t i = 0; i < ahead_; ++i) {
        helpers_.push_back(start_thread("a spill's sorting threads", [this] { sort_tables_in_turn(); }));
      }
    } catch (...) {
      // The destructor does not run for an object never made, and helpers waiting to run ahead would keep
      // the join in the members' destruction waiting for ever.
      abandon();
      helpers_.clear();
      throw;
    }
  }

  // A writer that failed takes no more parts: the helpers stop instead of waiting for it.
  ~SortInBackground() { abandon(); }

  // Waits until the table's part is sorted and hands it over; tables are taken in order. A helper's failure is
  // thrown here.
  std::vector<PostingTable::Sorted> take(std::size_t table) {
    std::unique_lock lock(mutex_);
    part_sorted_.wait(lock, [&] { return sorted_[table] || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    taken_ = table + 1;
    std::vector<PostingTable::Sorted> part = std::move(parts_[table]);
    lock.unlock();
    part_taken_.notify_all();
    return part;
  }

 private:
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    part_taken_.notify_all();
  }

  void sort_tables_in_turn() {
    try {
      PostingTable::SortBuffers buffers;
      for (std::size_t table = next_table_++; table < tables_.size(); table = next_table_++) {
        {
          std::unique_lock lock(mutex_);
          part_taken_.wait(lock, [&] { return abandoned_ || failure_ || table < taken_ + ahead_; });
          if (abandoned_ || failure_) return;
        }
        note_spill_allocation();
        std::vector<PostingTable::Sorted> part = tables_[table].take_runs(&buffers);
        {
          std::lock_guard lock(mutex_);
          parts_[table] = std::move(part);
          sorted_[table] = true;
        }
        part_sorted_.notify_all();
      }
    } catch (...) {
      // An exception leaving a thread's function ends the program: the writer throws it instead.
      {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      part_sorted_.notify_all();
      part_taken_.notify_all();
    }
  }

  std::vector<PostingTable>& tables_;
  // Each table's sorted runs.
  std::vector<std::vector<PostingTable::Sorted>> parts_;
  std::vector<bool> sorted_;
  const std::size_t ahead_;
  std::atomic<std::size_t> next_table_{0};
  std::mutex mutex_;
  std::condition_variable part_sorted_;
  std::condition_variable part_taken_;
  // Tables handed to the writer: 0 to taken_ - 1.
  std::size_t taken_ = 0;
  bool abandoned_ = false;
  // The first helper's failure, thrown to the writer.
  std::exception_ptr failure_;
  // Last, so that the threads are joined before anything they use goes.
  std::vector<std::jthread> helpers_;
};

}  // namespace

template <class F>
void SpillableIndex::for_each_shard_run(std::span<const std::uint32_t> hashes, F&& visit) {
  while (!hashes.empty()) {
    MapShard& shard = shards_[shard_of(hashes.front())];
    // The keys of one shard form one run of the ascending list.
    const auto run_end = std::partition_point(hashes.begin(), hashes.end(), [&](std::uint32_t key) {
      return &shards_[shard_of(key)] == &shard;
    });
    const auto run = static_cast<std::size_t>(run_end - hashes.begin());
    visit(shard, hashes.first(run));
    hashes = hashes.subspan(run);
  }
}

common::Status SpillableIndex::add_document(std::uint32_t doc_id, std::span<const std::uint32_t> hashes) {
  // A document touches most shards, and workers that waited at every busy lock queued behind each other. A
  // shard whose lock is taken is put off until the rest of the document is in, and each document starts at a
  // shard of its own (wrapping around), so that workers seldom meet at one.
  //
  // A shard's lock is held for at most kKeysPerLock keys at a time: a file of millions of distinct grams (a
  // few MB of generated numbers) held each shard for tens of milliseconds, growing its count table on fresh
  // pages, and every other worker soon waited at the one shard it held, a tenth of a build with most
  // cores idle. Each round adds a piece to every shard it can lock and moves on, so the next piece of a
  // shard is not taken again the moment its lock is let go, ahead of the workers woken for it. A table
  // then holds such a document as several entries with one id; their keys are distinct, so the lists
  // come out the same.
  struct Pending {
    MapShard* shard;
    std::span<const std::uint32_t> keys;
  };
  std::array<Pending, kShards> pending;
  std::size_t pending_count = 0;
  Additions additions;
  // Adds the first piece of the shard's keys under `lock`, which it is handed held.
  auto add_piece = [&](Pending& at, std::unique_lock<std::mutex> lock) {
    const std::span<const std::uint32_t> piece = at.keys.first(std::min(at.keys.size(), kKeysPerLock));
    at.keys = at.keys.subspan(piece.size());
    add_locked(*at.shard, piece, doc_id, additions);
    make_room(*at.shard, std::move(lock));
  };
  auto gather = [&](MapShard& shard, std::span<const std::uint32_t> keys) { pending[pending_count++] = {&shard, keys}; };
  const auto first_key = static_cast<std::uint32_t>((doc_id % kShards) << (32 - kShardBits));
  const auto split =
      static_cast<std::size_t>(std::lower_bound(hashes.begin(), hashes.end(), first_key) - hashes.begin());
  for_each_shard_run(hashes.subspan(split), gather);
  for_each_shard_run(hashes.first(split), gather);
  while (pending_count != 0) {
    std::size_t left = 0;
    bool progressed = false;
    for (std::size_t i = 0; i < pending_count; ++i) {
      Pending at = pending[i];
      if (std::unique_lock lock(at.shard->mutex, std::try_to_lock); lock.owns_lock()) {
        add_piece(at, std::move(lock));
        progressed = true;
      }
      if (!at.keys.empty()) pending[left++] = at;
    }
    pending_count = left;
    // Every shard left is busy: wait for the first rather than ask them all again at once.
    if (!progressed && pending_count != 0) {
      add_piece(pending[0], std::unique_lock(pending[0].shard->mutex));
      if (pending[0].keys.empty()) {
        std::copy(pending.begin() + 1, pending.begin() + pending_count, pending.begin());
        --pending_count;
      }
    }
  }
  return account(additions);
}

void SpillableIndex::add_locked(MapShard& shard, std::span<const std::uint32_t> keys, std::uint32_t doc_id,
                                Additions& into) {
  into.bytes += shard.table.add_all(keys, doc_id, /*defer_full_log=*/true);
  if (shard.table.log_full()) {
    into.full_logs.push_back({&shard, shard.table.take_full_log()});
    ++shard.runs_being_sorted;
  }
}

void SpillableIndex::make_room(MapShard& shard, std::unique_lock<std::mutex> lock) {
  const std::size_t room = shard.table.ask_room();
  lock.unlock();
  if (room == 0) return;
  PostingTable::Room made(room);
  lock.lock();
  shard.table.give_room(std::move(made));
}

common::Status SpillableIndex::account(Additions& additions) {
  if (!additions.full_logs.empty()) sort_taken_logs(additions.full_logs);
  // Added after the lock is released: another worker may spill in between, which leaves the new map's
  // estimate slightly high, never low.
  estimated_bytes_.fetch_add(additions.bytes);
  if (estimated_bytes_.load() >= spill_point()) return spill();
  return {};
}

std::uint64_t SpillableIndex::spill_point() const {
  return limit_bytes_ - std::min(held_beside_.bytes(), limit_bytes_ - limit_bytes_ / 4);
}

SpillableIndex::Batch::Batch(SpillableIndex& index, std::size_t words)
    : index_(index), words_(words), gathered_(kShards) {}

SpillableIndex::Batch::~Batch() {
  if (std::uncaught_exceptions() != 0) return;
  for (const std::vector<std::uint32_t>& words : gathered_) {
    if (!words.empty()) broken_invariant("a batch of documents was dropped before it was added to the postings");
  }
}

common::Status SpillableIndex::Batch::add_document(std::uint32_t doc_id, std::span<const std::uint32_t> hashes) {
  // A document with a quarter of a batch for every shard, on average, nearly fills batches on its own: it goes
  // to the map at once, in pieces under each lock (add_document), rather than wait in batches of its own.
  if (hashes.size() >= words_ * kShards / 4) return index_.add_document(doc_id, hashes);
  common::Status status;
  index_.for_each_shard_run(hashes, [&](MapShard& shard, std::span<const std::uint32_t> keys) {
    if (!status) return;
    const auto at = static_cast<std::size_t>(&shard - index_.shards_.data());
    std::vector<std::uint32_t>& words = gathered_[at];
    words.push_back(doc_id);
    words.push_back(static_cast<std::uint32_t>(keys.size()));
    words.insert(words.end(), keys.begin(), keys.end());
    if (words.size() < words_) return;
    // A busy shard gathers on, up to twice its batch, rather than keep this worker waiting.
    std::unique_lock lock(shard.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (words.size() < 2 * words_) return;
      lock.lock();
    }
    status = add_shard(at, std::move(lock));
  });
  return status;
}

common::Status SpillableIndex::Batch::finish() {
  common::Status first;
  for (std::size_t at = 0; at < kShards; ++at) {
    if (gathered_[at].empty()) continue;
    auto added = add_shard(at, std::unique_lock(index_.shards_[at].mutex));
    if (!added && first) first = std::move(added);
  }
  return first;
}

common::Status SpillableIndex::Batch::add_shard(std::size_t at, std::unique_lock<std::mutex> lock) {
  std::vector<std::uint32_t>& words = gathered_[at];
  MapShard& shard = index_.shards_[at];
  Additions additions;
  for (std::size_t entry = 0; entry < words.size();) {
    const std::uint32_t count = words[entry + 1];
    index_.add_locked(shard, std::span<const std::uint32_t>(words).subspan(entry + 2, count), words[entry],
                      additions);
    entry += 2 + count;
  }
  index_.make_room(shard, std::move(lock));
  // A document with many keys in this shard leaves a large buffer: it goes rather than stay with the worker.
  if (words.capacity() > 4 * words_) {
    std::vector<std::uint32_t>().swap(words);
  } else {
    words.clear();
  }
  return index_.account(additions);
}

void SpillableIndex::sort_taken_logs(std::vector<TakenLog>& logs) {
  // Made for each document that filled a log, not kept in a pool: the allocator hands the same memory back
  // anyway, and a pool kept a set per worker alive for the whole build, 4 MiB each.
  PostingTable::SortBuffers buffers;
  for (TakenLog& taken : logs) {
    const std::size_t run = taken.log.run();
    PostingTable::Sorted sorted = PostingTable::sort_log(std::move(taken.log), buffers);
    MapShard& shard = *taken.shard;
    bool last;
    {
      std::lock_guard lock(shard.mutex);
      shard.table.put_run(run, std::move(sorted));
      last = --shard.runs_being_sorted == 0;
    }
    if (last) shard.runs_sorted.notify_all();
  }
}

common::Status SpillableIndex::spill() {
  // Reset first: what other workers add while the shards are taken one by one is then counted in the new
  // estimate even when it lands in this segment, which leaves the estimate slightly high, never low.
  estimated_bytes_.store(0);
  std::vector<PostingTable> tables = take_tables();
  std::size_t keys = 0;
  for (const PostingTable& table : tables) keys += table.size();
  // Another worker that saw the limit at the same moment has taken the map already.
  if (keys == 0) return {};

  if (!spill_dir_.owns_directory()) broken_invariant("a spill needs the spill directory");
  const std::uint64_t number = segment_counter_.fetch_add(1);
  const std::filesystem::path path = spill_dir_.path() / segment_file_name(number);

  // Writing happens without any lock, while the other workers fill the new map.

  SpillSegment segment;
  segment.path = path;
  // A full disk strikes a spill before anything else: told with the segment it struck.
  const auto write_failed = [&](common::Status failed) -> common::Status {
    return common::fail(std::move(failed.error()).context("failed to write spill file: " + common::path_display(path)));
  };
  auto write_segment = [&]() -> common::Status {
    auto file = common::File::open(path, common::FileMode::kCreateTruncate);
    if (!file) {
      return common::fail(
          std::move(file.error()).context("failed to create spill file: " + common::path_display(path)));
    }
    note_spill_allocation();
    SegmentWriter writer(std::move(*file));
    if (keys > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys for one segment");
    if (auto put = writer.put_u32(static_cast<std::uint32_t>(keys)); !put) return write_failed(std::move(put));
    segment.records = static_cast<std::uint32_t>(keys);
    segment.range_offsets.resize(kMergeRanges + 1);
    segment.range_records.resize(kMergeRanges + 1);
    std::uint64_t offset = sizeof(std::uint32_t);
    std::uint32_t records = 0;
    std::size_t next_range = 0;
    auto start_ranges_up_to = [&](std::size_t last) {
      for (; next_range <= last; ++next_range) {
        segment.range_offsets[next_range] = offset;
        segment.range_records[next_range] = records;
      }
    };
    // The spilling worker adds nothing while it spills, and near the end of a build the other workers have run
    // out of files and only wait for it: the shards are sorted on threads of the spill's own.
    SortInBackground sorting(tables);
    for (std::size_t table = 0; table < tables.size(); ++table) {
      // A shard in several runs is merged as it is written, not into one more copy of its postings first.
      PostingTable::RunMerge part(sorting.take(table));
      while (part.next()) {
        const std::span<const std::uint32_t> ids = part.ids();
        start_ranges_up_to(merge_range_of(part.key()));
        if (auto put = writer.put_record(part.key(), ids); !put) return write_failed(std::move(put));
        offset += 2 * sizeof(std::uint32_t) + sizeof(std::uint32_t) * std::uint64_t{ids.size()};
        ++records;
      }
      // Each shard's part is freed here, as soon as it is written, so the spilled map shrinks while the new
      // one grows.
    }
    if (records != keys) broken_invariant("a spill wrote a different number of keys than its map held");
    start_ranges_up_to(kMergeRanges);
    if (auto flushed = writer.flush(); !flushed) return write_failed(std::move(flushed));
    // Closed before the segment is listed: a listed segment is complete, and no handle outlives the spill.
    if (auto closed = writer.close(); !closed) return write_failed(std::move(closed));
    return {};
  };

  auto written = write_segment();
  std::lock_guard lock(segments_mutex_);
  if (!written) {
    if (!failed_spill_) failed_spill_ = written.error();
    return written;
  }
  segments_.push_back(std::move(segment));
  return {};
}

std::vector<std::filesystem::path> SpillableIndex::segment_paths() const {
  std::lock_guard lock(segments_mutex_);
  std::vector<std::filesystem::path> paths;
  for (const SpillSegment& segment : segments_) paths.push_back(segment.path);
  return paths;
}

std::vector<SpillSegment> SpillableIndex::segments() const {
  std::lock_guard lock(segments_mutex_);
  return segments_;
}

}  // namespace pellum
