#include "metadata_archive.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>
#include <utility>

#include "index_format.h"

namespace pellum {
namespace {

// The archive's string records hold lengths in 30 bits.
constexpr std::uint64_t kMaxArchivedTextLength = 1'073'741'823;
// The slot table is probed in groups of this many control bytes.
constexpr std::uint64_t kGroupWidth = 16;
constexpr std::uint8_t kEmptyControl = 0xFF;
constexpr std::uint64_t kHashMultiplier = 0x517CC1B727220A95ull;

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
  void append_u32(std::uint32_t v) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 4);
    store_u32(bytes_.data() + at, v);
  }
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
    if (text.size() <= kStringRecordSize) {
      append(text);
      bytes_.insert(bytes_.end(), kStringRecordSize - text.size(), kEmptyControl);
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

}  // namespace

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
  if (metadata.scheme_name.size() > kStringRecordSize) out.append(metadata.scheme_name);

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
    if (documents[id].size() > kStringRecordSize) {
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

  // The root, field after field in the order of their offsets.
  const std::size_t root = out.position();
  out.append(metadata.commit_id);
  if (!out.append_string_record(metadata.scheme_name, name_position)) return overflow();
  if (documents.empty()) {
    out.append_u32(1);  // an empty set points at nothing; its offset is 1 by the format's convention
  } else if (!out.append_relative(table_position, root + kArchiveRootSlotControlOffset)) {
    return overflow();
  }
  out.append_u32(static_cast<std::uint32_t>(documents.size()));
  out.append_u32(static_cast<std::uint32_t>(capacity));
  if (!out.append_relative(entries_position, root + kArchiveRootPathRecordsOffset)) return overflow();
  if (metadata.extra_object_id) {
    const std::uint8_t present = 1;
    out.append(std::span<const std::uint8_t>(&present, 1));
    out.append(*metadata.extra_object_id);
  } else {
    out.append_zeros(1 + kCommitIdSize);
  }
  out.append_zeros(3);
  if (!out.append_relative(values_position, root + kArchiveRootExtraValuesOffset)) return overflow();
  out.append_u32(static_cast<std::uint32_t>(metadata.extra_values.size()));
  return out.take();
}

bool archive_root_consistent(std::span<const std::uint8_t> root, std::uint64_t archive_size) {
  if (root.size() != kArchiveRootSize || archive_size < kArchiveRootSize || archive_size % 4 != 0) return false;
  const auto r = static_cast<std::int64_t>(archive_size - kArchiveRootSize);
  // The archive's position named by the offset stored at `field` of the root, relative to that field.
  const auto target = [&](std::size_t field) {
    return r + static_cast<std::int64_t>(field) + static_cast<std::int32_t>(load_u32(root, field));
  };
  const std::int64_t documents = load_u32(root, kArchiveRootDocumentCountOffset);
  const std::int64_t capacity = load_u32(root, kArchiveRootSlotCapacityOffset);

  // Back to front, as the writer laid them out: the values end at the root, the string records end at the
  // values, the slot table ends before the first text.
  const std::int64_t values = target(kArchiveRootExtraValuesOffset);
  if (values < 0 || values + 4 * static_cast<std::int64_t>(load_u32(root, kArchiveRootExtraValueCountOffset)) != r) {
    return false;
  }
  const std::int64_t entries = target(kArchiveRootPathRecordsOffset);
  if (entries < 0 || entries % 4 != 0 || entries + std::int64_t{kStringRecordSize} * documents != values) return false;
  if (documents == 0) {
    if (load_u32(root, kArchiveRootSlotControlOffset) != 1 || capacity != 0) return false;
  } else {
    const std::int64_t control = target(kArchiveRootSlotControlOffset);
    if (capacity != static_cast<std::int64_t>(slot_capacity(static_cast<std::uint64_t>(documents))) ||
        control - 4 * capacity < 0 ||
        control + static_cast<std::int64_t>(slot_control_length(static_cast<std::uint64_t>(capacity))) > entries) {
      return false;
    }
  }
  // The scheme name is inline, or its text opens the archive.
  const std::uint32_t name = load_u32(root, kArchiveRootSchemeNameOffset);
  if ((name & 0xC0) == 0x80) {
    const std::int64_t length = (name & 0x3F) | (name >> 8) << 6;
    // Counted from the record's first byte, not from the field that holds it.
    const std::int64_t text = r + kArchiveRootSchemeNameOffset +
                              static_cast<std::int32_t>(load_u32(root, kArchiveRootSchemeNameOffset + 4));
    if (text != 0 || length > entries) return false;
  }
  return true;
}

}  // namespace pellum
