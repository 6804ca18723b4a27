#include "spillable_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "os_error.h"
#include "os_path.h"
#include "os_random.h"

namespace pellum {
namespace {

static_assert(std::endian::native == std::endian::little,
              "segment files are little-endian and are copied to and from memory as they are");

// Reading a record reserves room for its ids before reading them; a damaged count must not turn into a
// giant allocation before the read finds the file too short, so the room beyond this grows as ids arrive.
constexpr std::uint32_t kMaxIdsReservedAhead = 1 << 16;

[[noreturn]] void broken_invariant(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

#ifdef _WIN32
using NativeHandle = HANDLE;
const NativeHandle kNoHandle = INVALID_HANDLE_VALUE;
#else
using NativeHandle = int;
constexpr NativeHandle kNoHandle = -1;
#endif

// One open file of the spill directory, closed by its owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close_ignoring_errors();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  ~FileHandle() { close_ignoring_errors(); }

  bool is_open() const { return handle_ != kNoHandle; }
  NativeHandle get() const { return handle_; }

  // Closes and reports whether the system accepted the close (a late write error can surface here).
  common::Status close() {
    NativeHandle handle = std::exchange(handle_, kNoHandle);
    if (handle == kNoHandle) return {};
#ifdef _WIN32
    if (!CloseHandle(handle)) return common::fail(common::last_os_error_text());
#else
    if (::close(handle) != 0 && errno != EINTR) return common::fail(common::last_os_error_text());
#endif
    return {};
  }

 private:
  void close_ignoring_errors() { (void)close(); }

  NativeHandle handle_ = kNoHandle;
};

enum class OpenMode { kCreateTruncate, kRead };

common::Result<FileHandle> open_file(const std::filesystem::path& path, OpenMode mode) {
#ifdef _WIN32
  const bool write = mode == OpenMode::kCreateTruncate;
  HANDLE handle = CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ, nullptr,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return common::fail(common::last_os_error_text());
  return FileHandle(handle);
#else
  const int flags = mode == OpenMode::kCreateTruncate ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)
                                                       : (O_RDONLY | O_CLOEXEC);
  int fd;
  do fd = ::open(path.c_str(), flags, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::fail(common::last_os_error_text());
  return FileHandle(fd);
#endif
}

// Writes all of `bytes`; the system may take fewer per call.
common::Status write_all(const FileHandle& file, const std::byte* bytes, std::size_t length) {
  while (length > 0) {
#ifdef _WIN32
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes, chunk, &written, nullptr)) return common::fail(common::last_os_error_text());
#else
    const ssize_t written = ::write(file.get(), bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error_text());
    }
#endif
    if (written == 0) return common::fail("failed to write whole buffer");
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return {};
}

// Reads up to `length` bytes at `offset`, leaving the file position alone so that several threads can read
// one file at once; 0 means the end of the file.
common::Result<std::size_t> read_at(NativeHandle file, std::byte* bytes, std::size_t length, std::uint64_t offset) {
#ifdef _WIN32
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(file, bytes, static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30)), &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return common::fail(common::last_os_error_text());
  }
  return static_cast<std::size_t>(got);
#else
  while (true) {
    const ssize_t got = ::pread(file, bytes, length, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return common::fail(common::last_os_error_text());
  }
#endif
}

// A segment file being written, through one buffer.
class SegmentWriter {
 public:
  explicit SegmentWriter(FileHandle file)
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
    auto written = write_all(file_, buffer_.get(), used_);
    used_ = 0;
    return written;
  }
  common::Status close() { return file_.close(); }

 private:
  FileHandle file_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// PostingList

PostingList::PostingList(PostingList&& other) noexcept : size_(other.size_) {
  std::memcpy(words_, other.words_, sizeof words_);
  other.size_ = 0;
}

PostingList& PostingList::operator=(PostingList&& other) noexcept {
  if (this != &other) {
    release_buffer();
    size_ = std::exchange(other.size_, 0);
    std::memcpy(words_, other.words_, sizeof words_);
  }
  return *this;
}

std::uint32_t PostingList::capacity_for(std::uint32_t size) {
  if (size <= kInlineCapacity) return kInlineCapacity;
  if (size <= kFirstBufferCapacity) return kFirstBufferCapacity;
  if (size > (std::uint32_t{1} << 31)) return std::numeric_limits<std::uint32_t>::max();
  return std::bit_ceil(size);
}

void PostingList::release_buffer() noexcept {
  if (!is_inline()) std::free(heap_ids());
  size_ = 0;
}

void PostingList::grow_to(std::uint32_t capacity) {
  if (is_inline()) {
    auto* buffer = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * capacity));
    if (buffer == nullptr) throw std::bad_alloc();
    std::memcpy(buffer, words_, sizeof(std::uint32_t) * size_);
    set_heap(buffer);
  } else {
    auto* buffer = static_cast<std::uint32_t*>(std::realloc(heap_ids(), sizeof(std::uint32_t) * capacity));
    if (buffer == nullptr) throw std::bad_alloc();
    set_heap(buffer);
  }
}

std::uint32_t* PostingList::extend_uninitialized(std::uint32_t count) {
  const std::uint64_t needed = static_cast<std::uint64_t>(size_) + count;
  if (needed > std::numeric_limits<std::uint32_t>::max()) broken_invariant("posting list length overflow");
  const auto grown = static_cast<std::uint32_t>(needed);
  // The ids stay in place, or the buffer has room, while the room for the new length is still the old one's.
  if (grown > kInlineCapacity && (is_inline() || capacity_for(grown) != capacity())) grow_to(capacity_for(grown));
  const std::uint32_t old_size = size_;
  size_ = grown;
  return data() + old_size;
}

void PostingList::push_back(std::uint32_t id) { *extend_uninitialized(1) = id; }

// ---------------------------------------------------------------------------------------------------------
// PostingTable

PostingTable::PostingTable(PostingTable&& other) noexcept
    : hash_(other.hash_), prefix_(other.prefix_), slots_(std::move(other.slots_)),
      capacity_(std::exchange(other.capacity_, 0)), size_(std::exchange(other.size_, 0)),
      log_(std::move(other.log_)), id_count_(std::exchange(other.id_count_, 0)) {
  other.log_.clear();
}

PostingTable& PostingTable::operator=(PostingTable&& other) noexcept {
  if (this != &other) {
    PostingTable taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void PostingTable::swap(PostingTable& other) noexcept {
  std::swap(hash_, other.hash_);
  std::swap(prefix_, other.prefix_);
  std::swap(slots_, other.slots_);
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
  std::swap(log_, other.log_);
  std::swap(id_count_, other.id_count_);
}

void PostingTable::grow() {
  const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  std::unique_ptr<std::uint32_t[], FreeDeleter> slots(
      static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t))));
  if (!slots) throw std::bad_alloc();
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < capacity_; ++i) {
    const std::uint32_t value = slots_[i];
    if (value == 0) continue;
    const std::uint32_t key = (prefix_ << (32 - kPrefixBits)) | (value >> kCountBits);
    std::size_t slot = hash_(key) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = value;
  }
  slots_ = std::move(slots);
  capacity_ = capacity;
}

std::uint64_t PostingTable::count(std::uint32_t key) {
  // A slot keeps only the bits below the prefix: another prefix would be counted as a different key.
  if (key >> (32 - kPrefixBits) != prefix_) broken_invariant("a key outside its table's prefix");
  if ((size_ + 1) * kMaxLoadDenominator > capacity_ * kMaxLoadNumerator) grow();
  const std::uint32_t low_key = (key & kLowKeyMask) << kCountBits;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t slot = home_slot(key);; slot = (slot + 1) & mask) {
    const std::uint32_t value = slots_[slot];
    if (value == 0) {
      slots_[slot] = low_key | 1;
      ++size_;
      return estimate_for_addition(true, 0);
    }
    if ((value & ~((1u << kCountBits) - 1)) == low_key) {
      const std::uint32_t ids_before = value & ((1u << kCountBits) - 1);
      if (ids_before < kMaxCount) slots_[slot] = value + 1;
      return estimate_for_addition(false, ids_before);
    }
  }
}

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
  id_count_ += keys.size();
}

std::uint64_t PostingTable::add_all(std::span<const std::uint32_t> keys, std::uint32_t id) {
  if (keys.empty()) return 0;
  if (keys.size() > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys for one document");
  // Nearly every count misses the cache in a large table; asking for the home slot of a key a few places
  // ahead lets those misses overlap instead of queueing one after another. A growth in between only makes a
  // few of these hints useless.
  constexpr std::size_t kPrefetchDistance = 8;
  if (capacity_ != 0) {
    for (std::size_t i = 0; i < std::min(kPrefetchDistance, keys.size()); ++i) {
      __builtin_prefetch(&slots_[home_slot(keys[i])], 1);
    }
  }
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kPrefetchDistance < keys.size() && capacity_ != 0) {
      __builtin_prefetch(&slots_[home_slot(keys[i + kPrefetchDistance])], 1);
    }
    added += count(keys[i]);
  }
  append_to_log(keys, id);
  return added;
}

namespace {

// Sorts (key << 32 | id) pairs by key, keeping the order of equal keys: least significant digit first, two
// digits for the bits below a table's prefix and one for the prefix, which every key of the table shares and
// which is therefore never moved. The sorted pairs end in `pairs` (the two buffers are swapped as it goes).
void sort_pairs_by_key(std::unique_ptr<std::uint64_t[]>& pairs, std::unique_ptr<std::uint64_t[]>& spare,
                       std::size_t count) {
  constexpr int kDigitBits = (32 - PostingTable::kPrefixBits + 1) / 2;
  constexpr int kDigits = (32 + kDigitBits - 1) / kDigitBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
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
    for (std::size_t i = 0; i < count; ++i) spare[bucket[digit(pairs[i], d)]++] = pairs[i];
    pairs.swap(spare);
  }
}

}  // namespace

PostingTable::Sorted PostingTable::take_sorted() {
  const std::size_t count = id_count_;
  auto pairs = std::make_unique_for_overwrite<std::uint64_t[]>(count);
  std::size_t filled = 0;
  for (const LogBlock& block : log_) {
    for (std::size_t at = 0; at < block.used;) {
      const std::uint32_t id = block.words[at];
      const std::uint32_t keys = block.words[at + 1];
      for (std::uint32_t k = 0; k < keys; ++k) pairs[filled++] = (std::uint64_t{block.words[at + 2 + k]} << 32) | id;
      at += 2 + keys;
    }
  }
  if (filled != count) broken_invariant("the log holds a different number of ids than were added");
  const std::size_t keys = size_;
  // The log and the slots go before the sorted copy is made; the table is left empty, with its hash and prefix.
  { PostingTable taken(std::move(*this)); }

  {
    auto spare = std::make_unique_for_overwrite<std::uint64_t[]>(count);
    sort_pairs_by_key(pairs, spare, count);
  }
  Sorted sorted;
  sorted.keys_.reserve(keys);
  sorted.starts_.reserve(keys + 1);
  sorted.ids_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = static_cast<std::uint32_t>(pairs[i] >> 32);
    if (sorted.keys_.empty() || sorted.keys_.back() != key) {
      sorted.keys_.push_back(key);
      sorted.starts_.push_back(i);
    }
    sorted.ids_[i] = static_cast<std::uint32_t>(pairs[i]);
  }
  sorted.starts_.push_back(count);
  if (sorted.keys_.size() != keys) broken_invariant("key should exist in map");
  // Each key's ids are in the order of addition, which is mostly, not always, the order of the ids.
  for (std::size_t entry = 0; entry < keys; ++entry) {
    const auto begin = sorted.ids_.begin() + static_cast<std::ptrdiff_t>(sorted.starts_[entry]);
    const auto end = sorted.ids_.begin() + static_cast<std::ptrdiff_t>(sorted.starts_[entry + 1]);
    if (!std::is_sorted(begin, end)) std::sort(begin, end);
  }
  return sorted;
}

// ---------------------------------------------------------------------------------------------------------
// SpillableIndex

std::uint64_t estimate_for_addition(bool key_is_new, std::uint32_t ids_before) {
  if (key_is_new) return kNewKeyBytes;
  if (ids_before < kEstimatedInlineIds) return kInlineIdBytes;
  if (ids_before == kEstimatedInlineIds) return kMoveToBufferBytes;
  return kBufferedIdBytes;
}

std::string segment_file_name(std::uint64_t segment_number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(segment_number));
  return std::string("segment_") + digits + ".bin";
}

SpillableIndex::SpillableIndex(std::uint64_t limit_bytes, TempDir spill_dir)
    : key_hash_(common::os_random_u64()), limit_bytes_(limit_bytes), spill_dir_(std::move(spill_dir)) {
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    shards_[shard].table = PostingTable(key_hash_, static_cast<std::uint32_t>(shard));
  }
}

std::vector<PostingTable> SpillableIndex::take_tables() {
  std::vector<PostingTable> tables;
  tables.reserve(kShards);
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    tables.emplace_back(key_hash_, static_cast<std::uint32_t>(shard));
    std::lock_guard lock(shards_[shard].mutex);
    tables.back().swap(shards_[shard].table);
  }
  return tables;
}

namespace {

// Sorts every table into its part, the tables shared out among the threads on which `run_everywhere` runs
// the job it is given (returning once each has finished it).
template <class Run>
std::vector<PostingTable::Sorted> sort_tables(std::vector<PostingTable>& tables, Run&& run_everywhere) {
  std::vector<PostingTable::Sorted> parts(tables.size());
  std::atomic<std::size_t> next_table{0};
  run_everywhere([&] {
    for (std::size_t table = next_table++; table < tables.size(); table = next_table++) {
      parts[table] = tables[table].take_sorted();
    }
  });
  return parts;
}

// Sorts a spill's tables on threads of its own, one fewer than the processors, which take the tables in key
// order, while the spilling worker writes each part as soon as it is sorted. Sorting and writing each took
// about half of a spill; one after the other, the last spill of a build kept the other workers, out of files,
// waiting for both.
class SortInBackground {
 public:
  explicit SortInBackground(std::vector<PostingTable>& tables)
      : tables_(tables), parts_(tables.size()), sorted_(tables.size(), false) {
    const std::size_t threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 2) - 1;
    for (std::size_t i = 0; i < threads; ++i) helpers_.emplace_back([this] { sort_tables_in_turn(); });
  }

  // Waits until the table's part is sorted and hands it over.
  PostingTable::Sorted take(std::size_t table) {
    std::unique_lock lock(mutex_);
    part_sorted_.wait(lock, [&] { return sorted_[table]; });
    return std::move(parts_[table]);
  }

 private:
  void sort_tables_in_turn() {
    for (std::size_t table = next_table_++; table < tables_.size(); table = next_table_++) {
      PostingTable::Sorted part = tables_[table].take_sorted();
      {
        std::lock_guard lock(mutex_);
        parts_[table] = std::move(part);
        sorted_[table] = true;
      }
      part_sorted_.notify_all();
    }
  }

  std::vector<PostingTable>& tables_;
  std::vector<PostingTable::Sorted> parts_;
  std::vector<bool> sorted_;
  std::atomic<std::size_t> next_table_{0};
  std::mutex mutex_;
  std::condition_variable part_sorted_;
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
  struct Run {
    MapShard* shard;
    std::span<const std::uint32_t> keys;
  };
  std::array<Run, kShards> put_off;
  std::size_t put_off_count = 0;
  std::uint64_t added = 0;
  auto add_or_put_off = [&](MapShard& shard, std::span<const std::uint32_t> keys) {
    std::unique_lock lock(shard.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      put_off[put_off_count++] = {&shard, keys};
      return;
    }
    added += shard.table.add_all(keys, doc_id);
  };
  const auto first_key = static_cast<std::uint32_t>((doc_id % kShards) << (32 - kShardBits));
  const auto split =
      static_cast<std::size_t>(std::lower_bound(hashes.begin(), hashes.end(), first_key) - hashes.begin());
  for_each_shard_run(hashes.subspan(split), add_or_put_off);
  for_each_shard_run(hashes.first(split), add_or_put_off);
  for (const Run& run : std::span(put_off).first(put_off_count)) {
    std::lock_guard lock(run.shard->mutex);
    added += run.shard->table.add_all(run.keys, doc_id);
  }
  // Added after the lock is released: another worker may spill in between, which leaves the new map's
  // estimate slightly high, never low.
  estimated_bytes_.fetch_add(added);
  if (estimated_bytes_.load() >= limit_bytes_) return spill();
  return {};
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
  auto write_segment = [&]() -> common::Status {
    auto file = open_file(path, OpenMode::kCreateTruncate);
    if (!file) {
      return common::fail(
          std::move(file.error()).context("failed to create spill file: " + common::path_display(path)));
    }
    SegmentWriter writer(std::move(*file));
    if (keys > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys for one segment");
    if (auto put = writer.put_u32(static_cast<std::uint32_t>(keys)); !put) return put;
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
      PostingTable::Sorted part = sorting.take(table);
      for (std::size_t entry = 0; entry < part.size(); ++entry) {
        const std::span<const std::uint32_t> ids = part.ids(entry);
        start_ranges_up_to(merge_range_of(part.key(entry)));
        if (auto put = writer.put_record(part.key(entry), ids); !put) return put;
        offset += 2 * sizeof(std::uint32_t) + sizeof(std::uint32_t) * std::uint64_t{ids.size()};
        ++records;
      }
      // Each shard's part is freed here, as soon as it is written, so the spilled map shrinks while the new
      // one grows.
    }
    start_ranges_up_to(kMergeRanges);
    if (auto flushed = writer.flush(); !flushed) return flushed;
    // Closed before the segment is listed: a listed segment is complete, and no handle outlives the spill.
    return writer.close();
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

// ---------------------------------------------------------------------------------------------------------
// SpillSegmentReader

// Reads the bytes [position, end) of a segment file through a buffer, with positioned reads: the merge's
// threads share one open handle per segment, each reading its own ranges.
class SpillSegmentReader::File {
 public:
  // Reads a file of its own from the start, through a buffer of its own.
  File(FileHandle handle, std::filesystem::path path)
      : owned_handle_(std::move(handle)), handle_(owned_handle_.get()), owned_path_(std::move(path)),
        path_(&owned_path_), owned_buffer_(std::make_unique_for_overwrite<std::byte[]>(kSegmentBufferBytes)),
        buffer_(owned_buffer_.get(), kSegmentBufferBytes) {}
  // Reads a stretch of a file that the merge keeps open, through part of the merge's buffer; the path is the
  // merge's too.
  File(NativeHandle handle, const std::filesystem::path& path, std::uint64_t position, std::uint64_t end,
       std::span<std::byte> buffer) {
    read_stretch(handle, path, position, end, buffer);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Turns this reader of a stretch to another one. The merge reads thousands of ranges on every thread, and
  // making a reader per range and segment kept the threads waiting on the allocator's lock.
  void read_stretch(NativeHandle handle, const std::filesystem::path& path, std::uint64_t position,
                    std::uint64_t end, std::span<std::byte> buffer) {
    handle_ = handle;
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
      std::memcpy(bytes, buffer_.data() + begin_, take);
      begin_ += take;
      bytes += take;
      length -= take;
    }
    return {};
  }

 private:
  common::Status fill() {
    // Never read past the stretch: the bytes beyond it belong to another range.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - std::min(end_, position_)));
    std::size_t got = 0;
    if (want > 0) {
      auto read = read_at(handle_, buffer_.data(), want, position_);
      if (!read) return common::fail(std::move(read.error()));
      got = *read;
    }
    if (got == 0) return common::fail("unexpected end of spill file: " + common::path_display(*path_));
    position_ += got;
    begin_ = 0;
    filled_ = got;
    return {};
  }

  FileHandle owned_handle_;
  NativeHandle handle_{};
  std::filesystem::path owned_path_;
  const std::filesystem::path* path_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint64_t end_ = std::numeric_limits<std::uint64_t>::max();
  std::unique_ptr<std::byte[]> owned_buffer_;
  std::span<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
};

SpillSegmentReader::SpillSegmentReader(std::unique_ptr<File> file, std::uint32_t records)
    : file_(std::move(file)), records_left_(records) {}
SpillSegmentReader::SpillSegmentReader(SpillSegmentReader&&) noexcept = default;
SpillSegmentReader& SpillSegmentReader::operator=(SpillSegmentReader&&) noexcept = default;
SpillSegmentReader::~SpillSegmentReader() = default;

common::Result<SpillSegmentReader> SpillSegmentReader::open(const std::filesystem::path& path) {
  auto handle = open_file(path, OpenMode::kRead);
  if (!handle) {
    return common::fail(
        std::move(handle.error()).context("failed to open spill file: " + common::path_display(path)));
  }
  auto file = std::make_unique<File>(std::move(*handle), path);
  std::uint32_t records = 0;
  if (auto read = file->read_exact(&records, sizeof records); !read) return common::fail(std::move(read.error()));
  return SpillSegmentReader(std::move(file), records);
}

common::Result<std::optional<RecordHead>> SpillSegmentReader::next_head() {
  if (records_left_ == 0) return std::nullopt;
  std::uint32_t head[2];
  if (auto read = file_->read_exact(head, sizeof head); !read) return common::fail(std::move(read.error()));
  --records_left_;
  return RecordHead{head[0], head[1]};
}

common::Status SpillSegmentReader::append_ids(std::uint32_t count, std::vector<std::uint32_t>& out) {
  // In pieces: a damaged count must not turn into a giant allocation before the read finds the file too short.
  while (count > 0) {
    const std::uint32_t chunk = std::min(count, kMaxIdsReservedAhead);
    const std::size_t at = out.size();
    out.resize(at + chunk);
    if (auto read = file_->read_exact(out.data() + at, sizeof(std::uint32_t) * chunk); !read) return read;
    count -= chunk;
  }
  return {};
}

common::Result<std::optional<SegmentRecord>> SpillSegmentReader::next_record() {
  auto head = next_head();
  if (!head) return common::fail(std::move(head.error()));
  if (!*head) return std::nullopt;
  SegmentRecord record;
  record.key = (*head)->key;
  std::uint32_t remaining = (*head)->count;
  while (remaining > 0) {
    const std::uint32_t chunk = std::min(remaining, kMaxIdsReservedAhead);
    std::uint32_t* slots = record.ids.extend_uninitialized(chunk);
    if (auto read = file_->read_exact(slots, sizeof(std::uint32_t) * chunk); !read) {
      return common::fail(std::move(read.error()));
    }
    remaining -= chunk;
  }
  return record;
}

// ---------------------------------------------------------------------------------------------------------
// MergedPostingsIter

struct MergedPostingsIter::SegmentSource {
  SpillSegment segment;
  FileHandle file;
};

// The merge of one range: a reader over every segment's stretch of the range and the map's entries in it,
// with a min-heap of (key, source) holding one element for every source that has a record ahead. Kept by a
// thread from range to range, so that its buffers are allocated once.
class RangeCursor final : public PostingsRanges::Scratch {
 public:
  common::Status open(MergedPostingsIter& merge, std::size_t range) {
    close();
    merge_ = &merge;
    range_ = range;
    open_ = true;
    active_ = 0;
    heap_.clear();

    std::size_t active = 0;
    for (const auto& source : merge.segments_) {
      const SpillSegment& segment = source.segment;
      if (segment.range_records[range + 1] != segment.range_records[range]) ++active;
    }
    const std::size_t share = active == 0 ? 0 : std::max(kMinSourceBufferBytes, kMergeReadBudgetBytes / active);
    std::size_t used = 0;
    slices_.clear();  // (offset in buffer_, length) per active source
    for (const auto& source : merge.segments_) {
      const SpillSegment& segment = source.segment;
      if (segment.range_records[range + 1] == segment.range_records[range]) continue;
      const std::uint64_t length = segment.range_offsets[range + 1] - segment.range_offsets[range];
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(share, std::max<std::uint64_t>(length, 1)));
      slices_.emplace_back(used, size);
      used += size;
    }
    if (buffer_.size() < used) buffer_.resize(used);

    // The readers of the last range are turned to this one's stretches; only a range with more segments than
    // any before makes new ones.
    std::size_t slice = 0;
    for (const auto& source : merge.segments_) {
      const SpillSegment& segment = source.segment;
      const std::uint32_t records = segment.range_records[range + 1] - segment.range_records[range];
      if (records == 0) continue;
      const auto [at, size] = slices_[slice++];
      const std::span<std::byte> buffer(buffer_.data() + at, size);
      const std::uint64_t begin = segment.range_offsets[range];
      const std::uint64_t end = segment.range_offsets[range + 1];
      if (active_ < sources_.size()) {
        SpillSegmentReader& reader = sources_[active_].reader;
        reader.file_->read_stretch(source.file.get(), segment.path, begin, end, buffer);
        reader.records_left_ = records;
      } else {
        auto file = std::make_unique<SpillSegmentReader::File>(source.file.get(), segment.path, begin, end, buffer);
        sources_.push_back(Source{SpillSegmentReader(std::move(file), records), {}});
      }
      ++active_;
      auto first = read_head(sources_[active_ - 1]);
      if (!first) return common::fail(std::move(first.error()));
      if (*first) push(entry(**first, active_ - 1));
    }

    const auto& memory = merge.memory_ranges_[range];
    memory_ = &merge.memory_[memory.shard];
    memory_next_ = memory.begin;
    memory_end_ = memory.end;
    if (memory_next_ < memory_end_) push(entry(memory_->key(memory_next_), kMemorySource));
    return {};
  }

  // The next key of the range into key() and ids(); false at its end. The range is closed at its end or error.
  common::Result<bool> next() {
    auto more = advance_key();
    if (!more || !*more) close();
    return more;
  }

  // Ends the range; the merge may then free the memory behind it.
  void close() {
    if (!open_) return;
    open_ = false;
    active_ = 0;
    memory_ = nullptr;
    merge_->finish_range(range_);
  }

  std::uint32_t key() const { return key_; }
  std::span<const std::uint32_t> ids() const { return ids_; }

 private:
  // Heap elements are (key, source) packed into one number, key high: one comparison orders by key, then
  // by source. The heap is written out because every step takes the top and puts the same source's next key
  // back, which one sift down does (a pop and a push would take two).
  static constexpr std::uint32_t kMemorySource = std::numeric_limits<std::uint32_t>::max();
  static std::uint64_t entry(std::uint32_t key, std::size_t source) {
    return (std::uint64_t{key} << 32) | static_cast<std::uint32_t>(source);
  }
  struct Source {
    SpillSegmentReader reader;
    RecordHead head;
  };

  void push(std::uint64_t value) {
    std::size_t at = heap_.size();
    heap_.push_back(value);
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (heap_[parent] <= value) break;
      heap_[at] = heap_[parent];
      at = parent;
    }
    heap_[at] = value;
  }
  void sift_down_top(std::uint64_t value) {
    const std::size_t size = heap_.size();
    std::size_t at = 0;
    while (true) {
      std::size_t child = 2 * at + 1;
      if (child >= size) break;
      if (child + 1 < size && heap_[child + 1] < heap_[child]) ++child;
      if (heap_[child] >= value) break;
      heap_[at] = heap_[child];
      at = child;
    }
    heap_[at] = value;
  }
  void pop_top() {
    const std::uint64_t last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) sift_down_top(last);
  }

  // Reads the source's next head into its look-ahead; its key, or nothing at the end of the stretch.
  static common::Result<std::optional<std::uint32_t>> read_head(Source& source) {
    auto head = source.reader.next_head();
    if (!head) return common::fail(std::move(head.error()));
    if (!*head) return std::nullopt;
    source.head = **head;
    return source.head.key;
  }

  // Appends the ids of the source's look-ahead record, keeping ids_ sorted, and refills the look-ahead;
  // returns the source's next key, or nothing at its end.
  common::Result<std::optional<std::uint32_t>> take(std::uint32_t source) {
    const std::size_t run_start = ids_.size();
    common::Result<std::optional<std::uint32_t>> next_key = std::nullopt;
    if (source == kMemorySource) {
      const std::span<const std::uint32_t> ids = memory_->ids(memory_next_);
      ids_.insert(ids_.end(), ids.begin(), ids.end());
      if (++memory_next_ < memory_end_) next_key = memory_->key(memory_next_);
    } else {
      Source& from = sources_[source];
      if (auto read = from.reader.append_ids(from.head.count, ids_); !read) {
        return common::fail(std::move(read.error()));
      }
      next_key = read_head(from);
    }
    merge_run(run_start);
    return next_key;
  }

  // Merges the run just appended with the runs before it. Every run arrives sorted (segments are written
  // sorted, and the map's lists are sorted when the merge is made), so the sort only guards against a damaged
  // segment. Segments hold documents of ever later spills, so the runs mostly follow each other and the merge
  // is seldom needed.
  void merge_run(std::size_t run_start) {
    const auto begin = ids_.begin();
    const auto middle = begin + static_cast<std::ptrdiff_t>(run_start);
    if (!std::is_sorted(middle, ids_.end())) std::sort(middle, ids_.end());
    if (run_start == 0 || middle == ids_.end() || *(middle - 1) <= *middle) return;
    merged_.resize(ids_.size());
    std::merge(begin, middle, middle, ids_.end(), merged_.begin());
    ids_.swap(merged_);
  }

  common::Result<bool> advance_key() {
    ids_.clear();
    if (heap_.empty()) return false;
    key_ = static_cast<std::uint32_t>(heap_.front() >> 32);
    do {
      const auto source = static_cast<std::uint32_t>(heap_.front());
      auto next_key = take(source);
      if (!next_key) return common::fail(std::move(next_key.error()));
      if (*next_key) {
        sift_down_top(entry(**next_key, source));
      } else {
        pop_top();
      }
    } while (!heap_.empty() && static_cast<std::uint32_t>(heap_.front() >> 32) == key_);
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    return true;
  }

  MergedPostingsIter* merge_ = nullptr;
  std::size_t range_ = 0;
  bool open_ = false;
  std::vector<std::byte> buffer_;
  std::vector<std::pair<std::size_t, std::size_t>> slices_;
  // The readers of the open range are the first active_; the rest wait to be turned to a later range's.
  std::vector<Source> sources_;
  std::size_t active_ = 0;
  // The map's entries in the range: those of memory_ from memory_next_ to memory_end_.
  const PostingTable::Sorted* memory_ = nullptr;
  std::size_t memory_next_ = 0;
  std::size_t memory_end_ = 0;
  std::vector<std::uint64_t> heap_;
  std::uint32_t key_ = 0;
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> merged_;
};

MergedPostingsIter::MergedPostingsIter() = default;

common::Result<std::unique_ptr<MergedPostingsIter>> MergedPostingsIter::create(SpillableIndex&& index,
                                                                               ThreadPool* pool) {
  static_assert(kMergeRangeBits >= SpillableIndex::kShardBits, "a merge range must lie within one shard");
  constexpr std::size_t kRangesPerShard = kMergeRanges / SpillableIndex::kShards;

  // Every part leaves the index here; `merged` owns the spill directory from the start, so a failure below
  // closes the segments opened so far and then removes the directory, in that order.
  std::unique_ptr<MergedPostingsIter> merged(new MergedPostingsIter());
  std::optional<common::Error> failed_spill;
  std::vector<SpillSegment> segments;
  {
    std::lock_guard lock(index.segments_mutex_);
    failed_spill = std::exchange(index.failed_spill_, std::nullopt);
    segments = std::exchange(index.segments_, {});
  }
  index.estimated_bytes_.store(0);
  std::vector<PostingTable> tables = index.take_tables();
  if (pool != nullptr) {
    merged->memory_ = sort_tables(tables, [pool](const std::function<void()>& job) {
      pool->broadcast([&job](std::size_t) { job(); });
    });
  } else {
    merged->memory_ = sort_tables(tables, [](const std::function<void()>& job) { job(); });
  }
  merged->spill_dir_ = std::move(index.spill_dir_);

  // Postings were lost with a failed spill: a merge would yield an index that silently lacks them.
  if (failed_spill) return common::fail(std::move(*failed_spill));

  merged->segments_.reserve(segments.size());
  std::vector<std::uint32_t> first_ids;
  for (SpillSegment& segment : segments) {
    auto handle = open_file(segment.path, OpenMode::kRead);
    if (!handle) {
      return common::fail(
          std::move(handle.error()).context("failed to open spill file: " + common::path_display(segment.path)));
    }
    // The file's own record count and first record must be readable before the merge starts.
    std::byte small_buffer[256];
    SpillSegmentReader check(
        std::make_unique<SpillSegmentReader::File>(handle->get(), segment.path, 0,
                                                   std::numeric_limits<std::uint64_t>::max(),
                                                   std::span<std::byte>(small_buffer)),
        /*records=*/0);
    std::uint32_t records = 0;
    if (auto read = check.file_->read_exact(&records, sizeof records); !read) {
      return common::fail(std::move(read.error()));
    }
    if (records == 0) {
      // A segment of no records is a source with nothing to give, whatever its ranges once held.
      std::fill(segment.range_records.begin(), segment.range_records.end(), 0);
    } else if (records != segment.records) {
      return common::fail("spill file does not hold what was written: " + common::path_display(segment.path));
    } else {
      check.records_left_ = records;
      auto head = check.next_head();
      if (!head) return common::fail(std::move(head.error()));
      first_ids.clear();
      if (auto read = check.append_ids((*head)->count, first_ids); !read) return common::fail(std::move(read.error()));
    }
    merged->segments_.push_back(SegmentSource{std::move(segment), std::move(*handle)});
  }

  merged->memory_ranges_.resize(kMergeRanges);
  merged->shard_ranges_left_ = std::make_unique<std::atomic<std::uint32_t>[]>(SpillableIndex::kShards);
  for (std::size_t shard = 0; shard < SpillableIndex::kShards; ++shard) {
    merged->shard_ranges_left_[shard].store(kRangesPerShard);
    const PostingTable::Sorted& entries = merged->memory_[shard];
    std::size_t begin = 0;
    for (std::size_t r = shard * kRangesPerShard; r < (shard + 1) * kRangesPerShard; ++r) {
      std::size_t end = begin;
      while (end < entries.size() && merge_range_of(entries.key(end)) == r) ++end;
      merged->memory_ranges_[r] = MemoryRange{shard, begin, end};
      begin = end;
    }
  }
  merged->sequential_ = merged->make_scratch();
  return merged;
}

MergedPostingsIter::~MergedPostingsIter() {
  // Windows cannot delete an open file: close every segment before the directory goes.
  sequential_.reset();
  segments_.clear();
  spill_dir_.remove();
}

void MergedPostingsIter::finish_range(std::size_t range) {
  const std::size_t shard = memory_ranges_[range].shard;
  if (shard_ranges_left_[shard].fetch_sub(1) == 1) memory_[shard] = PostingTable::Sorted();
}

std::unique_ptr<PostingsRanges::Scratch> MergedPostingsIter::make_scratch() const {
  return std::make_unique<RangeCursor>();
}

common::Status MergedPostingsIter::merge_range(std::size_t range, Scratch& scratch, const EmitPosting& emit) {
  auto& cursor = static_cast<RangeCursor&>(scratch);
  auto merged = [&]() -> common::Status {
    if (auto opened = cursor.open(*this, range); !opened) return opened;
    while (true) {
      auto more = cursor.next();
      if (!more) return common::fail(std::move(more.error()));
      if (!*more) return {};
      if (auto ok = emit(cursor.key(), cursor.ids()); !ok) return ok;
    }
  }();
  cursor.close();
  return merged;
}

common::Result<bool> MergedPostingsIter::next() {
  // The writer stops at the first error; a later call must not pretend the stream went on normally.
  if (failed_) return common::fail("the merged postings stream failed earlier");
  auto& cursor = static_cast<RangeCursor&>(*sequential_);
  while (true) {
    if (!in_range_) {
      if (next_range_ == kMergeRanges) return false;
      in_range_ = true;
      if (auto opened = cursor.open(*this, next_range_++); !opened) {
        failed_ = true;
        cursor.close();
        return common::fail(std::move(opened.error()));
      }
    }
    auto more = cursor.next();
    if (!more) {
      failed_ = true;
      return common::fail(std::move(more.error()));
    }
    if (*more) return true;
    in_range_ = false;
  }
}

std::uint32_t MergedPostingsIter::key() const { return static_cast<const RangeCursor&>(*sequential_).key(); }

std::span<const std::uint32_t> MergedPostingsIter::ids() const {
  return static_cast<const RangeCursor&>(*sequential_).ids();
}

}  // namespace pellum
