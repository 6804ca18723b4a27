#include "serialization.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace pellum {
namespace {

// The archive's string records hold lengths in 30 bits.
constexpr std::uint64_t kMaxArchivedTextLength = 1'073'741'823;
// Texts up to this length live inside their 8-byte record.
constexpr std::size_t kInlineTextLength = 8;
// The slot table is probed in groups of this many control bytes.
constexpr std::uint64_t kGroupWidth = 16;
constexpr std::uint8_t kEmptyControl = 0xFF;
constexpr std::uint64_t kHashMultiplier = 0x517CC1B727220A95ull;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void store_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return v;
}

std::uint64_t load_le(std::string_view text, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(text[at + i])) << (8 * i);
  return v;
}

// The archive under construction, written front to back.
class ArchiveWriter {
 public:
  std::size_t position() const { return bytes_.size(); }

  void pad_to_4() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  void append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void append_u32(std::uint32_t v) { put_u32(bytes_, v); }
  void append_zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }

  // The i32 offset of `target` relative to `from`, appended; false when it does not fit.
  bool append_relative(std::size_t target, std::size_t from) {
    std::int64_t delta = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(from);
    if (delta < std::numeric_limits<std::int32_t>::min() || delta > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    append_u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(delta)));
    return true;
  }

  // A string record at the current position; `text_position` is where an out-of-line text's bytes are.
  bool append_string_record(std::string_view text, std::size_t text_position) {
    if (text.size() <= kInlineTextLength) {
      append(text);
      bytes_.insert(bytes_.end(), kInlineTextLength - text.size(), kEmptyControl);
      return true;
    }
    std::size_t record = position();
    auto length = static_cast<std::uint32_t>(text.size());
    append_u32((length & 0x3F) | 0x80 | ((length >> 6) << 8));
    return append_relative(text_position, record);
  }

  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The slot table's size for `documents` paths, and the length of its control bytes (groups and their overhang).
std::uint64_t slot_capacity(std::uint64_t documents) {
  return std::max<std::uint64_t>(8 * documents / 7, documents + 1);
}
std::uint64_t slot_control_length(std::uint64_t capacity) {
  return (capacity + kGroupWidth - 1) / kGroupWidth * kGroupWidth + kGroupWidth - 1;
}

// The hash table that finds a path's id: control bytes (tags) and buckets (ids).
struct SlotTable {
  std::uint64_t capacity = 0;
  std::vector<std::uint8_t> control;
  std::vector<std::uint32_t> buckets;
};

common::Result<SlotTable> build_slot_table(const std::vector<std::string>& documents) {
  SlotTable table;
  const std::uint64_t n = documents.size();
  table.capacity = slot_capacity(n);
  const std::uint64_t groups_end = (table.capacity + kGroupWidth - 1) / kGroupWidth * kGroupWidth;
  const std::uint64_t control_length = slot_control_length(table.capacity);
  const std::uint64_t mask = std::bit_ceil(control_length) - 1;  // smallest 2^m - 1 that is >= L - 1
  table.control.assign(control_length, kEmptyControl);
  table.buckets.assign(table.capacity, 0);
  // Every group start below G with the same residue mod 16 is visited within this many moves.
  const std::uint64_t max_moves = 2 * (mask + 1) / kGroupWidth + 2;

  for (std::uint64_t id = 0; id < n; ++id) {
    const std::uint64_t hash = metadata_path_hash(documents[id]);
    const auto tag = static_cast<std::uint8_t>(hash >> 57);
    std::uint64_t p = hash % table.capacity;
    std::uint64_t moves = 0;
    std::optional<std::uint64_t> slot;
    while (!slot) {
      if (p < groups_end) {
        for (std::uint64_t i = 0; i < kGroupWidth; ++i) {
          if (table.control[p + i] == kEmptyControl) {
            slot = (p + i) % table.capacity;
            break;
          }
        }
        if (slot) break;
      }
      if (++moves > max_moves) return common::fail("slot table has no free slot");
      p = (p + kGroupWidth * moves) & mask;
    }
    table.control[*slot] = tag;
    if (*slot < control_length - table.capacity) table.control[table.capacity + *slot] = tag;
    table.buckets[*slot] = static_cast<std::uint32_t>(id);
  }
  return table;
}

// Removes the staging directory of a write that did not reach its rename.
class StagingCleanup {
 public:
  explicit StagingCleanup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() {
    if (armed_) remove_tree(dir_);
  }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path dir_;
  bool armed_ = true;
};

}  // namespace

common::Status IndexHeader::write(ByteSink& sink) const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kIndexHeaderSize);
  put_u32(bytes, magic);
  put_u32(bytes, version);
  put_u32(bytes, term_count);
  put_u32(bytes, metadata_offset);
  return sink.write(bytes);
}

std::optional<IndexHeader> IndexHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIndexHeaderSize) return std::nullopt;
  return IndexHeader{get_u32(bytes, 0), get_u32(bytes, 4), get_u32(bytes, 8), get_u32(bytes, 12)};
}

void TermEntry::store(std::uint8_t* out, std::uint32_t key, std::uint32_t postings_offset) {
  store_u32(out, key);
  store_u32(out + 4, postings_offset);
}

common::Status TermEntry::write(std::uint32_t key, std::uint32_t postings_offset, ByteSink& sink) {
  std::array<std::uint8_t, kTermEntrySize> bytes{};
  store(bytes.data(), key, postings_offset);
  return sink.write(bytes);
}

namespace {

// Stores the unsigned LEB128 form of the value at `out`; returns the end of what it stored.
std::uint8_t* store_leb128(std::uint8_t* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

}  // namespace

namespace {

// The longest LEB128 form of a 32-bit delta.
constexpr std::size_t kMaxDeltaBytes = 5;

// Stores the delta block of `ids` at `out` (room for kMaxDeltaBytes per id); returns the end of what it stored.
// `ascending` tells whether the ids ascended, as the block's reader assumes.
std::uint8_t* store_deltas(std::span<const std::uint32_t> ids, std::uint8_t* out, bool& ascending) {
  std::uint32_t previous = 0;
  ascending = true;
  for (std::uint32_t id : ids) {
    ascending &= id >= previous;
    const auto delta = static_cast<std::uint32_t>(id - previous);
    previous = id;
    // Most deltas take one or two bytes; the loop is for the rest.
    if (delta < 0x80) {
      *out++ = static_cast<std::uint8_t>(delta);
    } else if (delta < 0x4000) {
      out[0] = static_cast<std::uint8_t>(delta | 0x80);
      out[1] = static_cast<std::uint8_t>(delta >> 7);
      out += 2;
    } else {
      out = store_leb128(out, delta);
    }
  }
  return out;
}

// The length of the unsigned LEB128 form of the value.
std::size_t leb128_size(std::uint64_t value) {
  return value < 0x80 ? 1 : 1 + static_cast<std::size_t>((std::bit_width(value) - 1) / 7);
}

}  // namespace

void encode_deltas(std::span<const std::uint32_t> ids, std::vector<std::uint8_t>& deltas) {
  deltas.resize(ids.size() * kMaxDeltaBytes);
  bool ascending = true;
  deltas.resize(static_cast<std::size_t>(store_deltas(ids, deltas.data(), ascending) - deltas.data()));
}

BlockHead encode_block_head(std::uint64_t delta_length) {
  BlockHead head;
  head.bytes[0] = 0;
  head.size = static_cast<std::size_t>(store_leb128(head.bytes.data() + 1, delta_length) - head.bytes.data());
  return head;
}

std::optional<DecodedBlockHead> decode_block_head(std::span<const std::uint8_t> bytes) {
  // A delta block is shorter than 2^32 bytes, so its length takes at most 5 LEB128 bytes.
  constexpr std::size_t kMaxLengthBytes = 5;
  if (bytes.empty() || bytes[0] != 0) return std::nullopt;
  DecodedBlockHead head;
  for (std::size_t i = 0; i < kMaxLengthBytes && 1 + i < bytes.size(); ++i) {
    head.delta_length |= static_cast<std::uint64_t>(bytes[1 + i] & 0x7F) << (7 * i);
    if ((bytes[1 + i] & 0x80) == 0) {
      head.head_size = 2 + i;
      return head;
    }
  }
  return std::nullopt;
}

common::Status check_block_size(std::uint64_t block_size) {
  if (block_size > kMaxFileOffset) {
    return common::fail("single posting list too large (" + std::to_string(block_size) + " bytes), maximum is 4GB");
  }
  return {};
}

common::Status check_postings_end(std::uint64_t running_offset, std::uint64_t block_size) {
  const std::uint64_t end = running_offset + block_size;
  if (end > kMaxFileOffset) {
    return common::fail("index too large: postings file would exceed 4GB limit at offset " + std::to_string(end));
  }
  return {};
}

common::Status check_term_count(std::uint64_t term_count) {
  if (term_count > kMaxTermCount) {
    return common::fail("index too large: metadata offset " +
                        std::to_string(kIndexHeaderSize + kTermEntrySize * term_count) + " exceeds 4GB limit");
  }
  return {};
}

std::uint64_t metadata_path_hash(std::string_view text) {
  std::uint64_t hash = 0;
  auto fold = [&hash](std::uint64_t word) { hash = (std::rotl(hash, 5) ^ word) * kHashMultiplier; };
  std::size_t at = 0;
  for (; text.size() - at >= 8; at += 8) fold(load_le(text, at, 8));
  if (text.size() - at >= 4) {
    fold(load_le(text, at, 4));
    at += 4;
  }
  if (text.size() - at >= 2) {
    fold(load_le(text, at, 2));
    at += 2;
  }
  if (text.size() - at >= 1) fold(load_le(text, at, 1));
  fold(0xFF);
  return hash;
}

common::Result<std::vector<std::uint8_t>> serialize_index_metadata(const IndexMetadata& metadata) {
  const auto& documents = metadata.documents;
  if (metadata.scheme_name.size() > kMaxArchivedTextLength) return common::fail("scheme name too long");
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(documents.size());
    for (const auto& path : documents) {
      if (path.size() > kMaxArchivedTextLength) return common::fail("document path too long");
      if (!seen.insert(path).second) return common::fail("duplicate document path: " + path);
    }
  }
  if (documents.size() > std::numeric_limits<std::uint32_t>::max() - 1) return common::fail("too many documents");
  const auto overflow = [] { return common::fail("archive too large for 32-bit offsets"); };

  ArchiveWriter out;
  const std::size_t name_position = out.position();
  if (metadata.scheme_name.size() > kInlineTextLength) out.append(metadata.scheme_name);

  std::size_t table_position = 0;
  std::uint64_t capacity = 0;
  if (!documents.empty()) {
    auto table = build_slot_table(documents);
    if (!table) return common::fail(std::move(table.error()));
    capacity = table->capacity;
    out.pad_to_4();
    for (std::uint64_t slot = capacity; slot-- > 0;) out.append_u32(table->buckets[slot]);
    table_position = out.position();
    out.append(table->control);
  }

  std::vector<std::size_t> text_positions(documents.size(), 0);
  for (std::size_t id = 0; id < documents.size(); ++id) {
    if (documents[id].size() > kInlineTextLength) {
      text_positions[id] = out.position();
      out.append(documents[id]);
    }
  }

  out.pad_to_4();
  const std::size_t entries_position = out.position();
  for (std::size_t id = 0; id < documents.size(); ++id) {
    if (!out.append_string_record(documents[id], text_positions[id])) return overflow();
  }

  out.pad_to_4();
  const std::size_t values_position = out.position();
  for (std::uint32_t v : metadata.extra_values) out.append_u32(v);
  out.pad_to_4();

  const std::size_t root = out.position();
  out.append(metadata.commit_id);
  if (!out.append_string_record(metadata.scheme_name, name_position)) return overflow();
  if (documents.empty()) {
    out.append_u32(1);  // an empty set points at nothing; its offset is 1 by the format's convention
  } else if (!out.append_relative(table_position, root + 28)) {
    return overflow();
  }
  out.append_u32(static_cast<std::uint32_t>(documents.size()));
  out.append_u32(static_cast<std::uint32_t>(capacity));
  if (!out.append_relative(entries_position, root + 40)) return overflow();
  if (metadata.extra_object_id) {
    const std::uint8_t present = 1;
    out.append(std::span<const std::uint8_t>(&present, 1));
    out.append(*metadata.extra_object_id);
  } else {
    out.append_zeros(1 + kCommitIdSize);
  }
  out.append_zeros(3);
  if (!out.append_relative(values_position, root + 68)) return overflow();
  out.append_u32(static_cast<std::uint32_t>(metadata.extra_values.size()));
  return out.take();
}

bool archive_root_consistent(std::span<const std::uint8_t> root, std::uint64_t archive_size) {
  if (root.size() != kArchiveRootSize || archive_size < kArchiveRootSize || archive_size % 4 != 0) return false;
  const auto r = static_cast<std::int64_t>(archive_size - kArchiveRootSize);
  // The archive's position named by the offset stored at `field` of the root, relative to that field.
  const auto target = [&](std::size_t field) {
    return r + static_cast<std::int64_t>(field) + static_cast<std::int32_t>(get_u32(root, field));
  };
  const std::int64_t documents = get_u32(root, 32);
  const std::int64_t capacity = get_u32(root, 36);

  // Back to front, as the writer laid them out: the values end at the root, the string records end at the
  // values, the slot table ends before the first text.
  const std::int64_t values = target(68);
  if (values < 0 || values + 4 * static_cast<std::int64_t>(get_u32(root, 72)) != r) return false;
  const std::int64_t entries = target(40);
  if (entries < 0 || entries % 4 != 0 || entries + 8 * documents != values) return false;
  if (documents == 0) {
    if (get_u32(root, 28) != 1 || capacity != 0) return false;
  } else {
    const std::int64_t control = target(28);
    if (capacity != static_cast<std::int64_t>(slot_capacity(static_cast<std::uint64_t>(documents))) ||
        control - 4 * capacity < 0 ||
        control + static_cast<std::int64_t>(slot_control_length(static_cast<std::uint64_t>(capacity))) > entries) {
      return false;
    }
  }
  // The scheme name is inline, or its text opens the archive.
  const std::uint32_t name = get_u32(root, 20);
  if ((name & 0xC0) == 0x80) {
    const std::int64_t length = (name & 0x3F) | (name >> 8) << 6;
    const std::int64_t text = r + 20 + static_cast<std::int32_t>(get_u32(root, 24));  // from the record's start
    if (text != 0 || length > entries) return false;
  }
  return true;
}

namespace {

// The stream's order without ranges is encoded in runs of about this size before they are written.
constexpr std::size_t kRunFlushBytes = 1 << 20;
// Ranges held encoded, per pool thread, from the earliest one not yet placed on: enough that no thread waits
// while one range takes longer, few enough that the encoded ranges held in memory stay small.
constexpr std::size_t kRangesInFlightPerThread = 2;
// postings.bin and index.bin are handed to the system for writing each time this many more bytes of them are
// written: the disk then works while the merge does, and the syncs at the end, which every thread waited for,
// find little left to write.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

// Makes a vector's new elements default-initialized, that is left as they are for bytes, rather than zeroed.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// The postings blocks of a run of consecutive keys, back to back, and each key with the offset of its block
// from the start of the run. A run cut short by an error carries the error after the blocks it got to.
struct EncodedRun {
  std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> blocks;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint64_t> offsets;
  std::optional<common::Error> error;

  void clear() {
    blocks.clear();
    keys.clear();
    offsets.clear();
    error.reset();
  }
};

// What one thread reuses from key to key.
struct BlockScratch {
  std::vector<std::uint32_t> sorted;
};

common::Status encode_block(std::uint32_t key, std::span<const std::uint32_t> ids, EncodedRun& run,
                            BlockScratch& scratch) {
  // The deltas are stored straight into the run, behind room for the shortest head their number allows (every
  // delta takes at least a byte); a longer head moves them up. The run's bytes are not zeroed first: that and
  // a copy from a buffer of its own cost more than the encoding.
  const std::size_t at = run.blocks.size();
  const std::size_t head_room = 1 + leb128_size(ids.size());
  run.blocks.resize(at + head_room + kMaxDeltaBytes * ids.size());
  std::uint8_t* const deltas = run.blocks.data() + at + head_room;
  bool ascending = true;
  std::uint8_t* end = store_deltas(ids, deltas, ascending);
  if (!ascending) {
    // The ids arrive sorted; a stream that broke that promise still gets a readable block.
    scratch.sorted.assign(ids.begin(), ids.end());
    std::sort(scratch.sorted.begin(), scratch.sorted.end());
    end = store_deltas(scratch.sorted, deltas, ascending);
  }
  const auto delta_length = static_cast<std::size_t>(end - deltas);
  const BlockHead head = encode_block_head(delta_length);
  // Checked here first: the check's own call and result cost more than the block of a rare key.
  if (const std::uint64_t block_size = head.size + delta_length; block_size > kMaxFileOffset) {
    run.blocks.resize(at);
    return check_block_size(block_size);
  }
  if (head.size != head_room) std::memmove(deltas + (head.size - head_room), deltas, delta_length);
  std::memcpy(run.blocks.data() + at, head.bytes.data(), head.size);
  run.blocks.resize(at + head.size + delta_length);
  run.keys.push_back(key);
  run.offsets.push_back(at);
  return {};
}

// Where one run goes: its blocks at `postings_offset` of postings.bin, the term entries of its first `kept`
// keys from entry `first_entry` of index.bin on.
struct RunPlace {
  std::uint64_t postings_offset = 0;
  std::uint64_t first_entry = 0;
  std::size_t kept = 0;
};

// postings.bin and index.bin while they are written side by side: the blocks go to postings.bin and their term
// entries straight to index.bin behind room for the header, which is written last, once the count is known.
// So no table of every key is held in memory. A run's place in both files follows from the runs before it, so
// runs are placed one after the other, in key order, and written at their places in any order, by any
// thread: place() needs the caller's lock, write() none.
class IndexFilesWriter {
 public:
  IndexFilesWriter(common::File postings, common::File index)
      : postings_(std::move(postings)), index_(std::move(index)) {}

  // The run's place after every run placed before it, checking every block against the 4 GB end first.
  common::Result<RunPlace> place(const EncodedRun& run) {
    const std::size_t keys = run.keys.size();
    if (running_offset_ + run.blocks.size() > kMaxFileOffset) {
      for (std::size_t i = 0; i < keys; ++i) {
        const std::uint64_t end = i + 1 < keys ? run.offsets[i + 1] : run.blocks.size();
        if (auto ok = check_postings_end(running_offset_ + run.offsets[i], end - run.offsets[i]); !ok) {
          return common::fail(std::move(ok.error()));
        }
      }
    }
    // Past the most entries index.bin can address the write fails at the end; the rest need not be kept.
    const RunPlace place{running_offset_, term_count_,
                         static_cast<std::size_t>(std::min<std::uint64_t>(
                             keys, kMaxTermCount - std::min<std::uint64_t>(term_count_, kMaxTermCount)))};
    term_count_ += keys;
    running_offset_ += run.blocks.size();
    return place;
  }

  // Writes a placed run; `entries` is the caller's buffer for its term entries. Several threads may write
  // different runs at once.
  common::Status write(const EncodedRun& run, const RunPlace& place, std::vector<std::uint8_t>& entries) {
    if (auto ok = postings_.write_all_at(std::as_bytes(std::span(run.blocks)), place.postings_offset); !ok) {
      return ok;
    }
    note_written(postings_, postings_written_, run.blocks.size());
    entries.resize(kTermEntrySize * place.kept);
    std::uint8_t* entry = entries.data();
    for (std::size_t i = 0; i < place.kept; ++i, entry += kTermEntrySize) {
      TermEntry::store(entry, run.keys[i], static_cast<std::uint32_t>(place.postings_offset + run.offsets[i]));
    }
    auto written = index_.write_all_at(std::as_bytes(std::span(entries)),
                                       kIndexHeaderSize + kTermEntrySize * place.first_entry);
    if (written) note_written(index_, index_written_, entries.size());
    return written;
  }

  // The index is renamed into place right after its files are written: without the sync, a crash soon after
  // the rename could leave a directory that looks complete but holds truncated files.
  common::Status finish_postings() { return sync_and_close(postings_); }

  // The archive after the term entries, then the header in the room left for it.
  common::Status finish_index(std::span<const std::uint8_t> archive) {
    const std::uint64_t archive_offset = kIndexHeaderSize + kTermEntrySize * term_count_;
    if (auto ok = index_.write_all_at(std::as_bytes(archive), archive_offset); !ok) return ok;
    const IndexHeader header{kIndexMagic, kIndexFormatVersion, static_cast<std::uint32_t>(term_count_),
                             static_cast<std::uint32_t>(archive_offset)};
    VectorSink bytes;
    if (auto ok = header.write(bytes); !ok) return ok;
    if (auto ok = index_.write_all_at(std::as_bytes(std::span(bytes.bytes())), 0); !ok) return ok;
    return sync_and_close(index_);
  }

  std::uint64_t term_count() const { return term_count_; }

 private:
  static void note_written(const common::File& file, std::atomic<std::uint64_t>& written, std::uint64_t bytes) {
    const std::uint64_t before = written.fetch_add(bytes);
    if (before / kWritebackBytes != (before + bytes) / kWritebackBytes) file.start_writeback();
  }

  static common::Status sync_and_close(common::File& file) {
    if (auto ok = file.sync(); !ok) return ok;
    return file.close();
  }

  common::File postings_;
  common::File index_;
  std::uint64_t running_offset_ = 0;
  std::uint64_t term_count_ = 0;
  // Bytes written so far by write(), from any thread.
  std::atomic<std::uint64_t> postings_written_{0};
  std::atomic<std::uint64_t> index_written_{0};
};

// Reads the stream key by key on this thread.
common::Status write_stream(PostingsStream& stream, IndexFilesWriter& out) {
  EncodedRun run;
  BlockScratch scratch;
  std::vector<std::uint8_t> entries;
  const auto write_run = [&]() -> common::Status {
    auto place = out.place(run);
    if (!place) return common::fail(std::move(place.error()));
    return out.write(run, *place, entries);
  };
  while (true) {
    auto more = stream.next();
    if (!more) {
      run.error = std::move(more.error());
      break;
    }
    if (!*more) break;
    if (auto ok = encode_block(stream.key(), stream.ids(), run, scratch); !ok) {
      run.error = std::move(ok.error());
      break;
    }
    if (run.blocks.size() >= kRunFlushBytes) {
      if (auto ok = write_run(); !ok) return ok;
      run.clear();
    }
  }
  if (auto ok = write_run(); !ok) return ok;
  if (run.error) return common::fail(std::move(*run.error));
  return {};
}

// Merges, encodes and writes the ranges on the pool's threads. A thread that has encoded a range places every
// range that is ready, in key order, under the lock (offsets only), and then writes the ranges it placed at
// their offsets outside it, so no thread waits for one writer. At most kRangesInFlightPerThread ranges per
// thread are held encoded, so memory stays bounded however slow the disk. The first error in key order is the
// result, as if read and written in order.
// `meanwhile` runs on the calling thread while the pool works.
common::Status write_ranges(PostingsRanges& ranges, ThreadPool& pool, IndexFilesWriter& out,
                            const std::function<void()>& meanwhile) {
  const std::size_t count = ranges.range_count();
  const std::size_t window = std::max<std::size_t>(1, std::min(count, kRangesInFlightPerThread * pool.size()));
  // A slot is taken by the thread that encodes its range, handed over when the range is ready, and belongs to
  // the thread that placed it until that thread has written it.
  enum class SlotState { kFree, kEncoding, kReady, kWriting };
  struct Slot {
    EncodedRun run;
    RunPlace place;
    SlotState state = SlotState::kFree;
  };
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable room;
  std::size_t next_range = 0;
  std::size_t placed = 0;
  bool stop = false;
  // The failure of the earliest range that failed, placed or written.
  std::size_t failed_range = count;
  common::Status result;
  std::exception_ptr thrown;

  // Called with the lock held.
  const auto fail_range = [&](std::size_t range, common::Error error) {
    if (range < failed_range) {
      failed_range = range;
      result = common::fail(std::move(error));
    }
    stop = true;
  };

  auto worker = [&](std::size_t) {
    try {
      auto scratch = ranges.make_scratch();
      EncodedRun run;
      BlockScratch block_scratch;
      std::vector<std::uint8_t> entries;
      std::vector<std::size_t> to_write;
      const EmitPosting encode = [&](std::uint32_t key, std::span<const std::uint32_t> ids) {
        return encode_block(key, ids, run, block_scratch);
      };
      while (true) {
        std::size_t range = 0;
        {
          std::unique_lock lock(mutex);
          room.wait(lock, [&] {
            return stop || next_range == count || slots[next_range % window].state == SlotState::kFree;
          });
          if (stop || next_range == count) return;
          range = next_range++;
          slots[range % window].state = SlotState::kEncoding;
        }
        run.clear();
        if (auto merged = ranges.merge_range(range, *scratch, encode); !merged) run.error = std::move(merged.error());
        to_write.clear();
        {
          std::lock_guard lock(mutex);
          Slot& slot = slots[range % window];
          std::swap(slot.run, run);  // the slot's emptied buffers come back for the next range
          slot.state = SlotState::kReady;
          while (!stop && placed < count && slots[placed % window].state == SlotState::kReady) {
            Slot& next = slots[placed % window];
            auto place = out.place(next.run);
            if (!place) {
              fail_range(placed, std::move(place.error()));
            } else if (next.run.error) {
              fail_range(placed, std::move(*next.run.error));
            } else {
              next.place = *place;
              next.state = SlotState::kWriting;
              to_write.push_back(placed++);
            }
          }
        }
        for (std::size_t written : to_write) {
          Slot& slot = slots[written % window];
          auto ok = out.write(slot.run, slot.place, entries);
          slot.run.clear();
          std::lock_guard lock(mutex);
          if (!ok) fail_range(written, std::move(ok.error()));
          slot.state = SlotState::kFree;
        }
        // Slots were freed, or the work stopped: either may let a waiting thread go on.
        room.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lock(mutex);
        if (!thrown) thrown = std::current_exception();
        stop = true;
      }
      room.notify_all();
    }
  };

  pool.start(worker);
  try {
    meanwhile();
  } catch (...) {
    pool.wait();  // the pool's job refers to this frame
    throw;
  }
  pool.wait();
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace

common::Result<DiskIndex> write_disk_index(const std::filesystem::path& cache_dir, CommitIdView commit_id,
                                           std::uint64_t git_revision, std::vector<std::string> documents,
                                           std::unique_ptr<PostingsStream> postings, std::string_view scheme_name,
                                           std::vector<std::uint32_t> extra_values, ThreadPool* pool) {
  // Held in a local so that the stream (and the spill files behind it) is gone by the time any path returns.
  std::unique_ptr<PostingsStream> stream = std::move(postings);
  if (auto done = DiskIndex::find_complete(cache_dir, commit_id)) return std::move(*done);

  const std::uint64_t document_count = documents.size();
  auto index = DiskIndex::create_staging(cache_dir, commit_id);
  if (!index) return common::fail(std::move(index.error()));
  StagingCleanup cleanup(*index->staging_dir());
  const std::filesystem::path& dir = index->write_dir();

  // Both files are written at offsets only: every run at its place, the header last.
  auto postings_file = common::File::open(dir / kPostingsFileName, common::FileMode::kCreateTruncate);
  if (!postings_file) return common::fail(std::move(postings_file.error()).context("failed to create postings file"));
  auto index_file = common::File::open(dir / kIndexFileName, common::FileMode::kCreateTruncate);
  if (!index_file) return common::fail(std::move(index_file.error()).context("failed to create index file"));
  IndexFilesWriter out(std::move(*postings_file), std::move(*index_file));

  // The metadata's archive depends on the documents alone: with a pool it is built on this thread while the
  // pool merges, rather than on one thread after the merge while the others wait. The documents go once it
  // is built, so what is held through the merge hardly grows.
  std::optional<common::Result<std::vector<std::uint8_t>>> archive;
  const auto build_archive = [&] {
    IndexMetadata metadata;
    std::copy(commit_id.begin(), commit_id.end(), metadata.commit_id.begin());
    metadata.scheme_name = std::string(scheme_name);
    metadata.documents = std::move(documents);
    metadata.extra_values = std::move(extra_values);
    archive = serialize_index_metadata(metadata);
  };
  PostingsRanges* ranges = pool != nullptr ? stream->ranges() : nullptr;
  auto streamed = ranges != nullptr ? write_ranges(*ranges, *pool, out, build_archive) : write_stream(*stream, out);
  if (!streamed) return common::fail(std::move(streamed.error()));
  // postings.bin is complete: it is synced while the metadata is serialized and index.bin is finished, which
  // one after the other left every thread idle for the time of two syncs at the end of every build. Its
  // error, if any, still comes first, as it did when it was synced first.
  auto postings_synced = std::async(std::launch::async, [&out] { return out.finish_postings(); });
  // The merge's spill files are no longer needed once every key is out. Removed beside the syncs: the
  // system drops their cached pages on the calling thread, a third of a second for gcc's 300 MB at a limit
  // of 64 MiB, which came after the merge on one thread while the rest waited. Every path out waits for it.
  auto spill_removed = std::async(std::launch::async, [&stream] { stream.reset(); });
  auto finished = [&]() -> common::Status {
    if (auto ok = check_term_count(out.term_count()); !ok) return ok;
    if (!archive) build_archive();
    if (!*archive) return common::fail("failed to serialize metadata");
    return out.finish_index(**archive);
  }();
  if (auto ok = postings_synced.get(); !ok) return common::fail(std::move(ok.error()));
  if (!finished) return common::fail(std::move(finished.error()));

  if (auto ok = index->write_metadata(git_revision); !ok) return common::fail(std::move(ok.error()));

  cleanup.disarm();  // from here on the staging directory belongs to finalize_staging
  return DiskIndex::finalize_staging(std::move(*index), document_count);
}

}  // namespace pellum
