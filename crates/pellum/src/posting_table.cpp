#include "posting_table.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pellum {
namespace {

// Makes the pages of a fresh array present with one system call, before it is written. Each page the
// process first touches is a fault into the kernel, and on virtual machines a fault costs microseconds: in a
// build at the default limit, which keeps a gigabyte of runs, the faults of the sort buffers and runs were a
// tenth of the time. Asked in one call the kernel fills them at half that cost. Elsewhere, and where the
// system cannot, the pages come as they are written.
void make_present(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr std::uintptr_t kPage = 4096;
  // Not worth a call below a few pages; most of them are there already.
  constexpr std::size_t kLeast = std::size_t{64} << 10;
  if (bytes < kLeast) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
  // Failure changes nothing: the pages then come as they are written.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

void broken_invariant(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------------------------------------
// PostingTable

PostingTable::PostingTable(PostingTable&& other) noexcept
    : multiplier_(other.multiplier_),
      prefix_(other.prefix_),
      slots_(std::move(other.slots_)),
      capacity_(std::exchange(other.capacity_, 0)),
      shift_(std::exchange(other.shift_, 64)),
      old_slots_(std::move(other.old_slots_)),
      old_capacity_(std::exchange(other.old_capacity_, 0)),
      moved_(std::exchange(other.moved_, 0)),
      room_asked_(std::exchange(other.room_asked_, false)),
      size_(std::exchange(other.size_, 0)),
      run_ids_(other.run_ids_),
      log_(std::move(other.log_)),
      log_ids_(std::exchange(other.log_ids_, 0)),
      id_count_(std::exchange(other.id_count_, 0)),
      runs_(std::move(other.runs_)) {
  other.log_.clear();
  other.runs_.clear();
}

PostingTable& PostingTable::operator=(PostingTable&& other) noexcept {
  if (this != &other) {
    PostingTable taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void PostingTable::swap(PostingTable& other) noexcept {
  std::swap(multiplier_, other.multiplier_);
  std::swap(prefix_, other.prefix_);
  std::swap(slots_, other.slots_);
  std::swap(capacity_, other.capacity_);
  std::swap(shift_, other.shift_);
  std::swap(old_slots_, other.old_slots_);
  std::swap(old_capacity_, other.old_capacity_);
  std::swap(moved_, other.moved_);
  std::swap(room_asked_, other.room_asked_);
  std::swap(size_, other.size_);
  std::swap(run_ids_, other.run_ids_);
  std::swap(log_, other.log_);
  std::swap(log_ids_, other.log_ids_);
  std::swap(id_count_, other.id_count_);
  std::swap(runs_, other.runs_);
}

PostingTable::Room::Room(std::size_t capacity) {
  if (capacity == 0) return;
  slots_.reset(static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t))));
  if (!slots_) throw std::bad_alloc();
  capacity_ = capacity;
  // Fresh memory from the system is zero but not there yet; memory the allocator had is zeroed by calloc.
  // Where the pages cannot be asked for at once, a store on each brings it. Volatile, so that the stores are
  // not dropped as writing zero over calloc's zeroes.
  make_present(slots_.get(), capacity * sizeof(std::uint32_t));
  constexpr std::size_t kPageSlots = 4096 / sizeof(std::uint32_t);
  volatile std::uint32_t* slots = slots_.get();
  for (std::size_t slot = 0; slot < capacity; slot += kPageSlots) slots[slot] = 0;
}

std::size_t PostingTable::ask_room() {
  if (room_asked_ || old_slots_ || capacity_ < kRoomOutsideLockSlots || size_ * 16 < capacity_ * 13) return 0;
  room_asked_ = true;
  return capacity_ * 2;
}

void PostingTable::give_room(Room room) {
  room_asked_ = false;
  if (!old_slots_ && capacity_ != 0 && room.capacity() == capacity_ * 2) grow(std::move(room));
}

void PostingTable::grow(Room room) {
  // The last growth is over long before this one is due (see count); finishing it here only makes sure.
  finish_growth();
  const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  std::unique_ptr<std::uint32_t[], FreeDeleter> slots(
      room.capacity() == capacity ? room.slots_.release()
                                  : static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t))));
  if (!slots) throw std::bad_alloc();
  old_slots_ = std::exchange(slots_, std::move(slots));
  old_capacity_ = std::exchange(capacity_, capacity);
  shift_ = 64 - static_cast<std::size_t>(std::countr_zero(capacity));
  moved_ = 0;
}

void PostingTable::move_slots(std::size_t count) {
  if (!old_slots_) return;
  const std::size_t end = std::min(old_capacity_, moved_ + count);
  const std::size_t mask = capacity_ - 1;
  const std::uint32_t high = prefix_ << (32 - kPrefixBits);
  for (std::size_t i = moved_; i < end; ++i) {
    const std::uint32_t value = old_slots_[i];
    if (value == 0) continue;
    std::size_t slot = home_of(spread(high | (value >> kCountBits)));
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = value;
  }
  moved_ = end;
  if (moved_ == old_capacity_) {
    old_slots_.reset();
    old_capacity_ = 0;
    moved_ = 0;
  }
}

inline std::uint64_t PostingTable::count(std::uint32_t key, std::uint64_t spread) {
  // The new table holds at most 7/16 of its slots when it is made and is due to grow at 7/8: moving four old
  // slots per count empties the old table within a quarter of the keys it may take in between.
  constexpr std::size_t kSlotsMovedPerCount = 4;
  if (old_slots_) move_slots(kSlotsMovedPerCount);
  const std::uint32_t low_key = (key & kLowKeyMask) << kCountBits;
  constexpr std::uint32_t kKeyBits = ~kCountMask;
  // Counts one more id in a found slot.
  auto counted = [](std::uint32_t& value) {
    const std::uint32_t ids_before = value & kCountMask;
    if (ids_before < kMaxCount) value += 1;
    return estimate_for_addition(false, ids_before);
  };
  const std::size_t mask = capacity_ - 1;
  std::size_t slot = home_of(spread);
  for (;; slot = (slot + 1) & mask) {
    const std::uint32_t value = slots_[slot];
    if (value == 0) break;
    if ((value & kKeyBits) == low_key) return counted(slots_[slot]);
  }
  // Not in the new table: a key not moved yet is in the old one, where the slots already moved are stale.
  if (old_slots_) {
    const std::size_t old_mask = old_capacity_ - 1;
    for (std::size_t old = home_of(spread) >> 1;; old = (old + 1) & old_mask) {
      const std::uint32_t value = old_slots_[old];
      if (value == 0) break;
      if (old >= moved_ && (value & kKeyBits) == low_key) return counted(old_slots_[old]);
    }
  }
  // A new key. Only a new key can fill the table, so only here is its size checked.
  if ((size_ + 1) * kMaxLoadDenominator > capacity_ * kMaxLoadNumerator) {
    grow(Room());
    slot = home_of(spread);
    while (slots_[slot] != 0) slot = (slot + 1) & (capacity_ - 1);
  }
  slots_[slot] = low_key | 1;
  ++size_;
  return estimate_for_addition(true, 0);
}

namespace {
// How many keys ahead the count table's slots are asked for; a power of two.
constexpr std::size_t kPrefetchDistance = 8;
}  // namespace

void PostingTable::append_to_log(std::span<const std::uint32_t> keys, std::uint32_t id) {
  const std::size_t words = 2 + keys.size();
  if (log_.empty() || log_.back().capacity - log_.back().used < words) {
    const std::size_t capacity = std::max(kLogBlockWords, words);
    log_.push_back(LogBlock{std::make_unique_for_overwrite<std::uint32_t[]>(capacity), 0, capacity});
  }
  LogBlock& block = log_.back();
  std::uint32_t* at = block.words.get() + block.used;
  at[0] = id;
  at[1] = static_cast<std::uint32_t>(keys.size());
  std::memcpy(at + 2, keys.data(), sizeof(std::uint32_t) * keys.size());
  block.used += words;
  log_ids_ += keys.size();
  id_count_ += keys.size();
}

std::uint64_t PostingTable::add_all(std::span<const std::uint32_t> keys, std::uint32_t id, bool defer_full_log) {
  if (keys.empty()) return 0;
  if (keys.size() > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys for one document");
  if (log_ids_ >= kMostLogIds) freeze_log();
  // A slot keeps only the bits below the prefix: a key of another prefix would be counted as a different key.
  const std::uint32_t high = prefix_ << (32 - kPrefixBits);
  std::uint32_t outside = 0;
  for (const std::uint32_t key : keys) outside |= key ^ high;
  if (outside >> (32 - kPrefixBits) != 0) broken_invariant("a key outside its table's prefix");
  if (capacity_ == 0) grow(Room());
  // Nearly every count misses the cache in a large table; asking for the home slot of a key a few places
  // ahead lets those misses overlap instead of queueing one after another. The spreads computed for those
  // requests are kept for the counts. A growth in between only makes a few of the requests useless.
  std::uint64_t ahead[kPrefetchDistance];
  const std::size_t n = keys.size();
  for (std::size_t i = 0; i < std::min(kPrefetchDistance, n); ++i) {
    ahead[i] = spread(keys[i]);
    __builtin_prefetch(&slots_[home_of(ahead[i])], 1);
  }
  // What the estimate grows by for a slot's count before the addition, 0 for a key not in the table.
  static constexpr std::uint64_t kGrowthByCount[kMaxCount + 1] = {
      estimate_for_addition(true, 0),  estimate_for_addition(false, 1), estimate_for_addition(false, 2),
      estimate_for_addition(false, 3), estimate_for_addition(false, 4), estimate_for_addition(false, 5)};
  static_assert(kMaxCount == 5);
  constexpr std::uint32_t kKeyBits = ~kCountMask;
  // The table as locals, read again only after the general path (count) has run: it may have grown.
  std::uint32_t* slots = slots_.get();
  std::size_t mask = capacity_ - 1;
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t& place = ahead[i % kPrefetchDistance];
    const std::uint64_t key_spread = place;
    if (i + kPrefetchDistance < n) {
      place = spread(keys[i + kPrefetchDistance]);
      __builtin_prefetch(&slots[home_of(place)], 1);
    }
    // How many ids a key has follows no pattern: a free slot counts as a count of 0 and the count's estimate
    // is looked up, so the count takes no branch (whether the key is new still does, for the size check).
    // Only a table that is growing or due to grow takes the general path.
    if (!old_slots_) {
      const std::uint32_t low_key = (keys[i] & kLowKeyMask) << kCountBits;
      std::size_t slot = home_of(key_spread);
      std::uint32_t value;
      while ((value = slots[slot]) != 0 && (value & kKeyBits) != low_key) slot = (slot + 1) & mask;
      const std::uint32_t ids_before = value & kCountMask;
      if (ids_before != 0 || (size_ + 1) * kMaxLoadDenominator <= capacity_ * kMaxLoadNumerator) {
        slots[slot] = low_key | (ids_before + (ids_before < kMaxCount ? 1 : 0));
        size_ += ids_before == 0 ? 1 : 0;
        added += kGrowthByCount[ids_before];
        continue;
      }
    }
    added += count(keys[i], key_spread);
    slots = slots_.get();
    mask = capacity_ - 1;
  }
  append_to_log(keys, id);
  if (!defer_full_log && log_full()) freeze_log();
  return added;
}

namespace {

// Sorts (key << 32 | id) pairs by key, keeping the order of equal keys: least significant digit first, two
// digits for the bits below a table's prefix. The keys of one table share the prefix, which therefore needs
// no digit; counting it too was a third of the counting. The sorted pairs end in `pairs` (the two buffers are
// swapped as it goes).
void sort_pairs_by_key(std::unique_ptr<std::uint64_t[]>& pairs, std::unique_ptr<std::uint64_t[]>& spare,
                       std::size_t count) {
  constexpr int kDigitBits = (32 - PostingTable::kPrefixBits + 1) / 2;
  constexpr int kDigits = (32 - PostingTable::kPrefixBits + kDigitBits - 1) / kDigitBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  // Not thread_local: objects with destructors in thread storage are freed twice when a thread ends in the
  // Windows build (its emulated thread storage), and the allocator reuses freed blocks of this size anyway.
  std::vector<std::size_t> starts(kDigits * kBuckets, 0);
  auto digit = [](std::uint64_t pair, int d) {
    return static_cast<std::size_t>((pair >> (32 + d * kDigitBits)) & (kBuckets - 1));
  };
  for (std::size_t i = 0; i < count; ++i) {
    for (int d = 0; d < kDigits; ++d) ++starts[d * kBuckets + digit(pairs[i], d)];
  }
  for (int d = 0; d < kDigits; ++d) {
    std::size_t* bucket = starts.data() + d * kBuckets;
    if (std::find(bucket, bucket + kBuckets, count) != bucket + kBuckets) continue;
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) at += std::exchange(bucket[b], at);
    std::uint64_t* to = spare.get();
    for (std::size_t i = 0; i < count; ++i) to[bucket[digit(pairs[i], d)]++] = pairs[i];
    pairs.swap(spare);
  }
}

}  // namespace

std::vector<std::uint32_t*> PostingTable::documents_by_id(const std::vector<LogBlock>& log) {
  std::vector<std::uint32_t*> documents;
  for (const LogBlock& block : log) {
    for (std::size_t at = 0; at < block.used; at += 2 + block.words[at + 1])
      documents.push_back(block.words.get() + at);
  }
  auto by_id = [](const std::uint32_t* a, const std::uint32_t* b) { return a[0] < b[0]; };
  if (!std::is_sorted(documents.begin(), documents.end(), by_id)) std::sort(documents.begin(), documents.end(), by_id);
  return documents;
}

void PostingTable::SortBuffers::reserve(std::size_t pairs) {
  if (pairs <= capacity_) return;
  // Logs overfill a run by up to a document's keys: room for an eighth more keeps one allocation for all.
  const std::size_t capacity = pairs + pairs / 8;
  // Not zeroed: every place is written before it is read.
  pairs_ = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
  spare_ = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
  capacity_ = capacity;
  // Only what this sort writes: the eighth kept for later logs may never be written, and would be resident
  // for nothing.
  make_present(pairs_.get(), pairs * sizeof(std::uint64_t));
  make_present(spare_.get(), pairs * sizeof(std::uint64_t));
}

void PostingTable::sort_log_pairs(const std::vector<LogBlock>& log, std::size_t ids, SortBuffers& buffers) {
  buffers.reserve(ids);
  std::uint64_t* pairs = buffers.pairs_.get();
  std::size_t filled = 0;
  // In the order of the ids: the sort by key keeps it, so each key's ids come out ascending.
  for (const std::uint32_t* document : documents_by_id(log)) {
    const std::uint64_t id = document[0];
    const std::uint32_t n = document[1];
    const std::uint32_t* keys = document + 2;
    if (filled + n > ids) broken_invariant("the log holds a different number of ids than were added");
    for (std::uint32_t k = 0; k < n; ++k) pairs[filled + k] = (std::uint64_t{keys[k]} << 32) | id;
    filled += n;
  }
  if (filled != ids) broken_invariant("the log holds a different number of ids than were added");
  sort_pairs_by_key(buffers.pairs_, buffers.spare_, ids);
}

PostingTable::FullLog PostingTable::take_full_log() {
  FullLog log;
  log.blocks_ = std::move(log_);
  log_.clear();
  log.ids_ = std::exchange(log_ids_, 0);
  log.run_ = runs_.size();
  runs_.emplace_back();
  return log;
}

void PostingTable::put_run(std::size_t run, Sorted&& sorted) {
  if (run >= runs_.size()) broken_invariant("a run with no place kept for it");
  runs_[run] = std::move(sorted);
}

PostingTable::Sorted PostingTable::sort_log(FullLog&& log, SortBuffers& buffers) {
  const std::size_t count = log.ids_;
  Sorted run;
  if (count == 0) return run;
  sort_log_pairs(log.blocks_, count, buffers);
  // The log's blocks are freed before the run's arrays are made, so the run may take their memory.
  std::vector<LogBlock>().swap(log.blocks_);
  const std::uint64_t* pairs = buffers.pairs_.get();

  // The keys are counted first so that the run's arrays are made at their size, not grown and copied.
  std::size_t keys = 0;
  for (std::size_t i = 0; i < count; ++i) keys += i == 0 || (pairs[i] >> 32) != (pairs[i - 1] >> 32);
  run.keys_.reserve(keys);
  run.starts_.reserve(keys + 1);
  run.ids_ = std::make_unique_for_overwrite<std::uint32_t[]>(count);
  make_present(run.keys_.data(), keys * sizeof(std::uint32_t));
  make_present(run.starts_.data(), (keys + 1) * sizeof(std::uint32_t));
  make_present(run.ids_.get(), count * sizeof(std::uint32_t));
  run.keys_.resize(keys);
  run.starts_.resize(keys + 1);
  std::size_t entry = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = static_cast<std::uint32_t>(pairs[i] >> 32);
    if (i == 0 || key != run.keys_[entry - 1]) {
      run.keys_[entry] = key;
      run.starts_[entry++] = static_cast<std::uint32_t>(i);
    }
    run.ids_[i] = static_cast<std::uint32_t>(pairs[i]);
  }
  run.starts_[keys] = static_cast<std::uint32_t>(count);
  return run;
}

void PostingTable::freeze_log(SortBuffers* buffers) {
  if (log_ids_ == 0) return;
  SortBuffers own;
  FullLog log = take_full_log();
  const std::size_t run = log.run();
  put_run(run, sort_log(std::move(log), buffers != nullptr ? *buffers : own));
}

PostingTable::Sorted PostingTable::sort_log_by_counting() {
  // 32-bit places, as a run's starts (kMostLogIds): half the size of 64-bit ones, nearer the cache.
  using Place = std::uint32_t;
  finish_growth();
  const std::size_t count = id_count_;
  const std::size_t keys = size_;
  Sorted sorted;
  // Each slot's id count, and then the place of its key's next id. The log is read twice: once to count each
  // key's ids (each key in it is replaced by its slot), once to put each id in its key's place. Sorting
  // (key, id) pairs of every id instead took two passes over twice the ids' size, with 8-byte scatters into
  // thousands of places, and nearly as much fresh memory again as the map itself.
  std::vector<Place> at_slot(capacity_, 0);
  std::size_t counted = 0;
  const std::size_t mask = capacity_ - 1;
  for (LogBlock& block : log_) {
    for (std::size_t at = 0; at < block.used;) {
      const std::uint32_t n = block.words[at + 1];
      std::uint32_t* key_words = block.words.get() + at + 2;
      // Both lookups miss the cache in a large table; asking for a key's home a few keys ahead overlaps them.
      std::uint64_t ahead[kPrefetchDistance];
      auto ask = [&](std::uint32_t k) {
        const std::uint64_t key_spread = spread(key_words[k]);
        ahead[k % kPrefetchDistance] = key_spread;
        __builtin_prefetch(&slots_[home_of(key_spread)]);
        __builtin_prefetch(&at_slot[home_of(key_spread)], 1);
      };
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(n, kPrefetchDistance); ++k) ask(k);
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::size_t home = home_of(ahead[k % kPrefetchDistance]);
        if (k + kPrefetchDistance < n) ask(k + kPrefetchDistance);
        const std::uint32_t low_key = (key_words[k] & kLowKeyMask) << kCountBits;
        std::size_t slot = home;
        while ((slots_[slot] & ~kCountMask) != low_key) {
          if (slots_[slot] == 0) broken_invariant("key should exist in map");
          slot = (slot + 1) & mask;
        }
        key_words[k] = static_cast<std::uint32_t>(slot);
        ++at_slot[slot];
      }
      counted += n;
      at += 2 + n;
    }
  }
  if (counted != count) broken_invariant("the log holds a different number of ids than were added");

  // The keys ascending, each with where its ids start.
  {
    auto order = std::make_unique_for_overwrite<std::uint64_t[]>(keys);
    std::size_t found = 0;
    for (std::size_t slot = 0; slot < capacity_; ++slot) {
      const std::uint32_t value = slots_[slot];
      if (value != 0) order[found++] = (std::uint64_t{value >> kCountBits} << 32) | slot;
    }
    if (found != keys) broken_invariant("key should exist in map");
    {
      auto spare = std::make_unique_for_overwrite<std::uint64_t[]>(keys);
      sort_pairs_by_key(order, spare, keys);
    }
    sorted.keys_.resize(keys);
    sorted.starts_.resize(keys + 1);
    const std::uint32_t high = prefix_ << (32 - kPrefixBits);
    std::size_t start = 0;
    for (std::size_t i = 0; i < keys; ++i) {
      sorted.keys_[i] = high | static_cast<std::uint32_t>(order[i] >> 32);
      sorted.starts_[i] = static_cast<std::uint32_t>(start);
      Place& slot_ids = at_slot[static_cast<std::uint32_t>(order[i])];
      start += std::exchange(slot_ids, static_cast<Place>(start));
    }
    sorted.starts_[keys] = static_cast<std::uint32_t>(start);
  }
  sorted.ids_ = std::make_unique_for_overwrite<std::uint32_t[]>(count);
  // In the order of the ids, so each key's ids are put in place ascending.
  for (const std::uint32_t* document : documents_by_id(log_)) {
    const std::uint32_t id = document[0];
    const std::uint32_t n = document[1];
    const std::uint32_t* slot_words = document + 2;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (k + kPrefetchDistance < n) __builtin_prefetch(&at_slot[slot_words[k + kPrefetchDistance]], 1);
      sorted.ids_[at_slot[slot_words[k]]++] = id;
    }
  }
  return sorted;
}

std::vector<PostingTable::Sorted> PostingTable::take_runs(SortBuffers* buffers) {
  if (runs_.empty() && log_ids_ != 0) {
    runs_.push_back(sort_log_by_counting());
  } else {
    freeze_log(buffers);
  }
  std::vector<Sorted> runs = std::move(runs_);
  // The count table goes; the table is left empty, with its hash, prefix and run size.
  { PostingTable taken(std::move(*this)); }
  return runs;
}

PostingTable::RunMerge::RunMerge(std::vector<Sorted> runs) : runs_(std::move(runs)), next_(runs_.size(), 0) {
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    entries_ += runs_[r].size();
    id_count_ += runs_[r].id_count();
    if (runs_[r].size() != 0) heap_.push_back((std::uint64_t{runs_[r].key(0)} << 32) | r);
  }
  std::make_heap(heap_.begin(), heap_.end(), std::greater<std::uint64_t>());
}

bool PostingTable::RunMerge::next() {
  // A table never taken apart into runs comes as one, the usual case at a low limit: read straight through.
  if (runs_.size() == 1) {
    Sorted& run = runs_.front();
    if (next_.front() >= run.size()) {
      run = Sorted();
      return false;
    }
    key_ = run.key(next_.front());
    ids_ = run.ids(next_.front()++);
    return true;
  }
  // Runs read through by the last key are freed now that its ids are no longer looked at.
  for (const std::uint32_t r : read_through_) runs_[r] = Sorted();
  read_through_.clear();
  if (heap_.empty()) return false;
  const auto later = std::greater<std::uint64_t>();
  key_ = static_cast<std::uint32_t>(heap_.front() >> 32);
  gathered_.clear();
  std::size_t sources = 0;
  // A key's ids come run after run (ties go to the earlier run), each run's ascending.
  while (!heap_.empty() && static_cast<std::uint32_t>(heap_.front() >> 32) == key_) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    const auto r = static_cast<std::uint32_t>(heap_.back());
    heap_.pop_back();
    const std::span<const std::uint32_t> ids = runs_[r].ids(next_[r]);
    if (++sources == 1) {
      ids_ = ids;
    } else {
      if (sources == 2) gathered_.assign(ids_.begin(), ids_.end());
      gathered_.insert(gathered_.end(), ids.begin(), ids.end());
    }
    if (++next_[r] < runs_[r].size()) {
      heap_.push_back((std::uint64_t{runs_[r].key(next_[r])} << 32) | r);
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
      read_through_.push_back(r);
    }
  }
  if (sources > 1) {
    // Runs hold the documents in the order they were added, which is mostly that of their ids.
    if (!std::is_sorted(gathered_.begin(), gathered_.end())) std::sort(gathered_.begin(), gathered_.end());
    ids_ = gathered_;
  }
  return true;
}

}  // namespace pellum
