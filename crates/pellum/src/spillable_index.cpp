#include "spillable_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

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

// Reads up to `length` bytes; 0 means the end of the file.
common::Result<std::size_t> read_some(const FileHandle& file, std::byte* bytes, std::size_t length) {
#ifdef _WIN32
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes, static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30)), &got, nullptr))
    return common::fail(common::last_os_error_text());
  return static_cast<std::size_t>(got);
#else
  while (true) {
    const ssize_t got = ::read(file.get(), bytes, length);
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

PostingList PostingList::with_capacity(std::uint32_t capacity) {
  PostingList list;
  if (capacity > kInlineCapacity) {
    auto* buffer = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * capacity));
    if (buffer == nullptr) throw std::bad_alloc();
    list.set_heap(buffer, capacity, /*pooled=*/false);
  }
  return list;
}

PostingList::PostingList(PostingList&& other) noexcept : size_(other.size_), heap_capacity_(other.heap_capacity_) {
  if (other.is_inline()) {
    std::memcpy(inline_ids_, other.inline_ids_, sizeof inline_ids_);
  } else {
    heap_bits_ = other.heap_bits_;
  }
  other.size_ = 0;
  other.heap_capacity_ = 0;
}

PostingList& PostingList::operator=(PostingList&& other) noexcept {
  if (this != &other) {
    release_buffer();
    size_ = other.size_;
    heap_capacity_ = other.heap_capacity_;
    if (other.is_inline()) {
      std::memcpy(inline_ids_, other.inline_ids_, sizeof inline_ids_);
    } else {
      heap_bits_ = other.heap_bits_;
    }
    other.size_ = 0;
    other.heap_capacity_ = 0;
  }
  return *this;
}

PostingList::~PostingList() { release_buffer(); }

void PostingList::set_heap(std::uint32_t* buffer, std::uint32_t capacity, bool pooled) {
  heap_bits_ = reinterpret_cast<std::uintptr_t>(buffer) | (pooled ? kPooledBit : 0);
  heap_capacity_ = capacity;
}

void PostingList::release_buffer() noexcept {
  if (!is_inline() && !is_pooled()) std::free(heap_ids());
  heap_capacity_ = 0;
  size_ = 0;
}

void PostingList::grow_to(std::uint32_t capacity) {
  if (is_inline() || is_pooled()) {
    // A pooled buffer stays with its pool, which frees it.
    auto* buffer = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * capacity));
    if (buffer == nullptr) throw std::bad_alloc();
    std::memcpy(buffer, data(), sizeof(std::uint32_t) * size_);
    set_heap(buffer, capacity, /*pooled=*/false);
  } else {
    auto* buffer = static_cast<std::uint32_t*>(std::realloc(heap_ids(), sizeof(std::uint32_t) * capacity));
    if (buffer == nullptr) throw std::bad_alloc();
    set_heap(buffer, capacity, /*pooled=*/false);
  }
}

std::uint32_t* PostingList::extend_uninitialized(std::uint32_t count) {
  const std::uint64_t needed = static_cast<std::uint64_t>(size_) + count;
  if (needed > std::numeric_limits<std::uint32_t>::max()) broken_invariant("posting list length overflow");
  if (needed > capacity()) {
    std::uint64_t grown = is_inline() ? kFirstBufferCapacity : heap_capacity_;
    // The next power of two above the length; a list that has reached the top keeps the largest room left.
    if (needed > grown) grown = std::bit_ceil(needed);
    if (grown > std::numeric_limits<std::uint32_t>::max()) grown = std::numeric_limits<std::uint32_t>::max();
    grow_to(static_cast<std::uint32_t>(grown));
  }
  std::uint32_t* slots = data() + size_;
  size_ = static_cast<std::uint32_t>(needed);
  return slots;
}

void PostingList::push_back(std::uint32_t id) {
  if (size_ < capacity()) {
    data()[size_++] = id;
    return;
  }
  *extend_uninitialized(1) = id;
}

void PostingList::push_back(std::uint32_t id, ListPool& pool) {
  if (size_ < capacity()) {
    data()[size_++] = id;
    return;
  }
  // Full: the next buffer is twice the size (the first one holds kFirstBufferCapacity).
  const std::uint32_t grown = is_inline() ? kFirstBufferCapacity : 2 * heap_capacity_;
  if ((!is_inline() && !is_pooled()) || grown > ListPool::kMaxPooledIds) {
    push_back(id);
    return;
  }
  std::uint32_t* buffer = pool.allocate(grown);
  std::memcpy(buffer, data(), sizeof(std::uint32_t) * size_);
  if (!is_inline()) pool.release(heap_ids(), heap_capacity_);
  set_heap(buffer, grown, /*pooled=*/true);
  buffer[size_++] = id;
}

// ---------------------------------------------------------------------------------------------------------
// ListPool

ListPool::ListPool(ListPool&& other) noexcept
    : free_(std::exchange(other.free_, {})), blocks_(std::exchange(other.blocks_, {})),
      next_(std::exchange(other.next_, nullptr)), left_(std::exchange(other.left_, 0)) {}

ListPool& ListPool::operator=(ListPool&& other) noexcept {
  if (this != &other) {
    free_blocks();
    free_ = std::exchange(other.free_, {});
    blocks_ = std::exchange(other.blocks_, {});
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

ListPool::~ListPool() { free_blocks(); }

void ListPool::free_blocks() noexcept {
  for (void* block : blocks_) std::free(block);
  blocks_.clear();
  free_ = {};
  next_ = nullptr;
  left_ = 0;
}

int ListPool::size_class(std::uint32_t capacity) {
  return std::countr_zero(capacity) - std::countr_zero(PostingList::kFirstBufferCapacity);
}

std::uint32_t* ListPool::allocate(std::uint32_t capacity) {
  if (!std::has_single_bit(capacity) || capacity < PostingList::kFirstBufferCapacity || capacity > kMaxPooledIds) {
    broken_invariant("a pooled list buffer of an unsupported size");
  }
  void*& returned = free_[size_class(capacity)];
  if (returned != nullptr) {
    void* buffer = returned;
    std::memcpy(&returned, buffer, sizeof(void*));
    return static_cast<std::uint32_t*>(buffer);
  }
  const std::size_t bytes = sizeof(std::uint32_t) * capacity;
  if (left_ < bytes) {
    // The rest of the block is too small for this size; it is left unused.
    void* block = std::malloc(kBlockBytes);
    if (block == nullptr) throw std::bad_alloc();
    blocks_.push_back(block);
    next_ = static_cast<std::byte*>(block);
    left_ = kBlockBytes;
  }
  void* buffer = next_;
  next_ += bytes;
  left_ -= bytes;
  return static_cast<std::uint32_t*>(buffer);
}

void ListPool::release(std::uint32_t* buffer, std::uint32_t capacity) noexcept {
  void*& returned = free_[size_class(capacity)];
  std::memcpy(buffer, &returned, sizeof(void*));
  returned = buffer;
}

// ---------------------------------------------------------------------------------------------------------
// SlotArray

SlotArray::SlotArray(std::size_t count) : count_(count) {
  // Zeroed memory already is an array of empty entries (an all-zero PostingList is empty), so the slots are
  // not constructed one by one: that pass touched every page of a large table before its first insertion.
  void* memory = std::calloc(count, sizeof(PostingEntry));
  if (memory == nullptr) throw std::bad_alloc();
  slots_ = static_cast<PostingEntry*>(memory);
}

SlotArray::SlotArray(SlotArray&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), count_(std::exchange(other.count_, 0)) {}

SlotArray& SlotArray::operator=(SlotArray&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SlotArray::~SlotArray() { release(); }

void SlotArray::release() noexcept {
  if (slots_ == nullptr) return;
  for (std::size_t i = 0; i < count_; ++i) slots_[i].~PostingEntry();
  std::free(slots_);
  slots_ = nullptr;
  count_ = 0;
}

// ---------------------------------------------------------------------------------------------------------
// PostingTable

PostingTable::PostingTable(PostingTable&& other) noexcept
    : hash_(other.hash_), pool_(std::move(other.pool_)), slots_(std::move(other.slots_)),
      capacity_(std::exchange(other.capacity_, 0)), size_(std::exchange(other.size_, 0)) {}

PostingTable& PostingTable::operator=(PostingTable&& other) noexcept {
  if (this != &other) {
    hash_ = other.hash_;
    slots_ = std::move(other.slots_);
    pool_ = std::move(other.pool_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PostingTable::swap(PostingTable& other) noexcept {
  std::swap(hash_, other.hash_);
  std::swap(pool_, other.pool_);
  std::swap(slots_, other.slots_);
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
}

void PostingTable::grow() {
  const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  SlotArray slots(capacity);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < capacity_; ++i) {
    PostingEntry& entry = slots_[i];
    if (entry.ids.empty()) continue;
    std::size_t slot = hash_(entry.key) & mask;
    while (!slots[slot].ids.empty()) slot = (slot + 1) & mask;
    slots[slot].key = entry.key;
    slots[slot].ids = std::move(entry.ids);
  }
  slots_ = std::move(slots);
  capacity_ = capacity;
}

bool PostingTable::add(std::uint32_t key, std::uint32_t id, std::uint32_t& ids_before) {
  if ((size_ + 1) * kMaxLoadDenominator > capacity_ * kMaxLoadNumerator) grow();
  const std::size_t mask = capacity_ - 1;
  for (std::size_t slot = home_slot(key);; slot = (slot + 1) & mask) {
    PostingEntry& entry = slots_[slot];
    if (entry.ids.empty()) {
      entry.key = key;
      entry.ids.push_back(id, pool_);
      ++size_;
      ids_before = 0;
      return true;
    }
    if (entry.key == key) {
      ids_before = entry.ids.size();
      entry.ids.push_back(id, pool_);
      return false;
    }
  }
}

std::uint64_t PostingTable::add_all(std::span<const std::uint32_t> keys, std::uint32_t id) {
  // Nearly every insertion into a large table misses the cache; asking for the home slot of a key a few
  // places ahead lets those misses overlap instead of queueing one after another. A growth in between only
  // makes a few of these hints useless.
  constexpr std::size_t kPrefetchDistance = 8;
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kPrefetchDistance < keys.size() && capacity_ != 0) {
      __builtin_prefetch(&slots_[home_slot(keys[i + kPrefetchDistance])], 1);
    }
    std::uint32_t ids_before = 0;
    const bool key_is_new = add(keys[i], id, ids_before);
    added += estimate_for_addition(key_is_new, ids_before);
  }
  return added;
}

PostingTable::Sorted PostingTable::take_sorted() {
  Sorted sorted;
  std::size_t count = 0;
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].ids.empty()) continue;
    if (i != count) {
      slots_[count].key = slots_[i].key;
      slots_[count].ids = std::move(slots_[i].ids);
    }
    ++count;
  }
  if (count != size_) broken_invariant("key should exist in map");
  std::sort(slots_.get(), slots_.get() + count,
            [](const PostingEntry& a, const PostingEntry& b) { return a.key < b.key; });
  sorted.slots_ = std::move(slots_);
  sorted.pool_ = std::move(pool_);
  pool_ = ListPool();
  sorted.count_ = count;
  capacity_ = 0;
  size_ = 0;
  return sorted;
}

// ---------------------------------------------------------------------------------------------------------
// SpillableIndex

std::uint64_t estimate_for_addition(bool key_is_new, std::uint32_t ids_before) {
  if (key_is_new) return kNewKeyBytes;
  if (ids_before < PostingList::kInlineCapacity) return kInlineIdBytes;
  if (ids_before == PostingList::kInlineCapacity) return kMoveToBufferBytes;
  return kBufferedIdBytes;
}

std::string segment_file_name(std::uint64_t segment_number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(segment_number));
  return std::string("segment_") + digits + ".bin";
}

SpillableIndex::SpillableIndex(std::uint64_t limit_bytes, TempDir spill_dir)
    : key_hash_(common::os_random_u64()), limit_bytes_(limit_bytes), spill_dir_(std::move(spill_dir)) {
  for (auto& shard : shards_) shard.table = PostingTable(key_hash_);
}

std::vector<PostingTable::Sorted> SpillableIndex::take_map() {
  std::vector<PostingTable::Sorted> parts;
  parts.reserve(kShards);
  for (auto& shard : shards_) {
    PostingTable taken(key_hash_);
    {
      std::lock_guard lock(shard.mutex);
      taken.swap(shard.table);
    }
    parts.push_back(taken.take_sorted());
  }
  return parts;
}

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
  const auto split = static_cast<std::size_t>(std::lower_bound(hashes.begin(), hashes.end(), first_key) - hashes.begin());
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
  std::vector<PostingTable::Sorted> sorted_parts = take_map();
  std::size_t keys = 0;
  for (const auto& part : sorted_parts) keys += part.size();
  // Another worker that saw the limit at the same moment has taken the map already.
  if (keys == 0) return {};

  if (!spill_dir_.owns_directory()) broken_invariant("a spill needs the spill directory");
  const std::uint64_t number = segment_counter_.fetch_add(1);
  const std::filesystem::path path = spill_dir_.path() / segment_file_name(number);

  // Writing happens without any lock, while the other workers fill the new map.

  auto write_segment = [&]() -> common::Status {
    auto file = open_file(path, OpenMode::kCreateTruncate);
    if (!file) {
      return common::fail(
          std::move(file.error()).context("failed to create spill file: " + common::path_display(path)));
    }
    SegmentWriter writer(std::move(*file));
    if (keys > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys for one segment");
    if (auto put = writer.put_u32(static_cast<std::uint32_t>(keys)); !put) return put;
    for (auto& part : sorted_parts) {
      for (PostingEntry& entry : part.entries()) {
        PostingList& list = entry.ids;
        std::sort(list.begin(), list.end());
        if (auto put = writer.put_u32(entry.key); !put) return put;
        if (auto put = writer.put_u32(list.size()); !put) return put;
        if (auto put = writer.put(list.data(), sizeof(std::uint32_t) * list.size()); !put) return put;
      }
      // Each shard's part is released as soon as it is written, so the spilled map shrinks while the new one
      // grows.
      part = PostingTable::Sorted();
    }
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
  segment_paths_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> SpillableIndex::segment_paths() const {
  std::lock_guard lock(segments_mutex_);
  return segment_paths_;
}

// ---------------------------------------------------------------------------------------------------------
// SpillSegmentReader

class SpillSegmentReader::File {
 public:
  File(FileHandle handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)),
        buffer_(std::make_unique_for_overwrite<std::byte[]>(kSegmentBufferBytes)) {}

  // Fills `out` completely; a file that ends first is an error.
  common::Status read_exact(void* out, std::size_t length) {
    auto* bytes = static_cast<std::byte*>(out);
    while (length > 0) {
      if (begin_ == end_) {
        auto got = read_some(handle_, buffer_.get(), kSegmentBufferBytes);
        if (!got) return common::fail(std::move(got.error()));
        if (*got == 0) return common::fail("unexpected end of spill file: " + common::path_display(path_));
        begin_ = 0;
        end_ = *got;
      }
      const std::size_t take = std::min(length, end_ - begin_);
      std::memcpy(bytes, buffer_.get() + begin_, take);
      begin_ += take;
      bytes += take;
      length -= take;
    }
    return {};
  }

 private:
  FileHandle handle_;
  std::filesystem::path path_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

SpillSegmentReader::SpillSegmentReader(std::unique_ptr<File> file) : file_(std::move(file)) {}
SpillSegmentReader::SpillSegmentReader(SpillSegmentReader&&) noexcept = default;
SpillSegmentReader& SpillSegmentReader::operator=(SpillSegmentReader&&) noexcept = default;
SpillSegmentReader::~SpillSegmentReader() = default;

common::Result<SpillSegmentReader> SpillSegmentReader::open(const std::filesystem::path& path) {
  auto handle = open_file(path, OpenMode::kRead);
  if (!handle) {
    return common::fail(
        std::move(handle.error()).context("failed to open spill file: " + common::path_display(path)));
  }
  SpillSegmentReader reader(std::make_unique<File>(std::move(*handle), path));
  if (auto read = reader.file_->read_exact(&reader.records_left_, sizeof reader.records_left_); !read) {
    return common::fail(std::move(read.error()));
  }
  return reader;
}

common::Result<std::optional<SegmentRecord>> SpillSegmentReader::next_record() {
  if (records_left_ == 0) return std::nullopt;
  std::uint32_t head[2];
  if (auto read = file_->read_exact(head, sizeof head); !read) return common::fail(std::move(read.error()));
  SegmentRecord record;
  record.key = head[0];
  const std::uint32_t count = head[1];
  record.ids = PostingList::with_capacity(std::min(count, kMaxIdsReservedAhead));
  std::uint32_t remaining = count;
  while (remaining > 0) {
    const std::uint32_t chunk = std::min(remaining, kMaxIdsReservedAhead);
    std::uint32_t* slots = record.ids.extend_uninitialized(chunk);
    if (auto read = file_->read_exact(slots, sizeof(std::uint32_t) * chunk); !read) {
      return common::fail(std::move(read.error()));
    }
    remaining -= chunk;
  }
  --records_left_;
  return record;
}

// ---------------------------------------------------------------------------------------------------------
// MergedPostingsIter

common::Result<std::unique_ptr<MergedPostingsIter>> MergedPostingsIter::create(SpillableIndex&& index) {
  // Every part leaves the index here; `merged` owns the spill directory from the start, so a failure below
  // closes the segments opened so far and then removes the directory, in that order.
  std::unique_ptr<MergedPostingsIter> merged(new MergedPostingsIter());
  std::optional<common::Error> failed_spill;
  std::vector<std::filesystem::path> segment_paths;
  {
    std::lock_guard lock(index.segments_mutex_);
    failed_spill = std::exchange(index.failed_spill_, std::nullopt);
    segment_paths = std::exchange(index.segment_paths_, {});
  }
  index.estimated_bytes_.store(0);
  merged->memory_ = index.take_map();
  merged->spill_dir_ = std::move(index.spill_dir_);

  // Postings were lost with a failed spill: a merge would yield an index that silently lacks them.
  if (failed_spill) return common::fail(std::move(*failed_spill));

  merged->segments_.reserve(segment_paths.size());
  for (const auto& path : segment_paths) {
    auto reader = SpillSegmentReader::open(path);
    if (!reader) return common::fail(std::move(reader.error()));
    merged->segments_.push_back(SegmentSource{std::move(*reader), std::nullopt});
    const std::size_t source = merged->segments_.size() - 1;
    auto first = merged->segments_[source].reader.next_record();
    if (!first) return common::fail(std::move(first.error()));
    if (*first) {
      merged->push_heap_entry({(*first)->key, source});
      merged->segments_[source].ahead = std::move(*first);
    }
  }

  // Start the look-ahead at the first entry of the first shard that has one.
  merged->memory_next_ = static_cast<std::size_t>(-1);
  merged->advance_memory(merged->segments_.size());
  return merged;
}

MergedPostingsIter::~MergedPostingsIter() {
  // Windows cannot delete an open file: close every segment before the directory goes.
  segments_.clear();
  spill_dir_.remove();
}

void MergedPostingsIter::push_heap_entry(HeapEntry entry) {
  heap_.push_back(entry);
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

MergedPostingsIter::HeapEntry MergedPostingsIter::pop_heap_entry() {
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  HeapEntry top = heap_.back();
  heap_.pop_back();
  return top;
}

common::Status MergedPostingsIter::take_from(std::size_t source) {
  if (source == segments_.size()) {
    PostingList& ids = memory_[memory_shard_].entries()[memory_next_].ids;
    current_ids_.insert(current_ids_.end(), ids.data(), ids.data() + ids.size());
    ids = PostingList();
    advance_memory(source);
    return {};
  }
  SegmentSource& segment = segments_[source];
  const PostingList& ids = segment.ahead->ids;
  current_ids_.insert(current_ids_.end(), ids.data(), ids.data() + ids.size());
  segment.ahead.reset();
  auto refill = segment.reader.next_record();
  if (!refill) return common::fail(std::move(refill.error()));
  segment.ahead = std::move(*refill);
  if (segment.ahead) push_heap_entry({segment.ahead->key, source});
  return {};
}

void MergedPostingsIter::advance_memory(std::size_t source) {
  ++memory_next_;
  while (memory_shard_ < memory_.size() && memory_next_ >= memory_[memory_shard_].size()) {
    ++memory_shard_;
    memory_next_ = 0;
  }
  if (memory_shard_ < memory_.size()) push_heap_entry({memory_[memory_shard_].entries()[memory_next_].key, source});
}

common::Result<bool> MergedPostingsIter::next() {
  // The writer stops at the first error; a later call must not pretend the stream went on normally.
  if (failed_) return common::fail("the merged postings stream failed earlier");
  current_ids_.clear();
  if (heap_.empty()) return false;

  const HeapEntry first = pop_heap_entry();
  current_key_ = first.first;
  auto taken = take_from(first.second);
  while (taken && !heap_.empty() && heap_.front().first == current_key_) {
    taken = take_from(pop_heap_entry().second);
  }
  if (!taken) {
    failed_ = true;
    current_ids_.clear();
    return common::fail(std::move(taken.error()));
  }
  std::sort(current_ids_.begin(), current_ids_.end());
  current_ids_.erase(std::unique(current_ids_.begin(), current_ids_.end()), current_ids_.end());
  return true;
}

}  // namespace pellum
