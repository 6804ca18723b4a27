#include "git/pack_commits.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "os_file.h"

namespace pellum::git {
namespace {

// The index's layout (Git's Documentation/gitformat-pack.txt), integers big-endian: "\377tOc", version 2, the
// fan-out (256 cumulative counts by first byte), N ids (20 bytes each, sorted), N CRC-32s, N offsets (4 bytes; the
// high bit set: the index of an 8-byte offset in the table that follows), the pack's checksum and its own. The
// pack's: "PACK", version 2 or 3, N, the entries, its checksum.
constexpr std::array<std::uint8_t, 4> kIndexSignature = {0xff, 't', 'O', 'c'};
constexpr std::uint64_t kIndexHeaderBytes = 8 + 256 * 4;
constexpr std::uint64_t kIdBytes = 20;
constexpr std::uint64_t kPackHeaderBytes = 12;
constexpr std::uint64_t kChecksumBytes = 20;
constexpr std::uint32_t kLargeOffset = 0x80000000;
constexpr int kCommitType = 1;
constexpr int kTreeType = 2;
constexpr int kBlobType = 3;
constexpr int kOffsetDeltaType = 6;
constexpr int kRefDeltaType = 7;

// The stretches of a pack whose first entries say where its front ends: a few dozen entries each in a pack of
// a hundred thousand objects, so the front keeps at most that many trees or blobs that are no commits.
constexpr std::size_t kStretches = 4096;
// Stretches in a row that start with a delta (whose kind the entry does not tell) before the front is taken to
// end at the first of them.
constexpr std::size_t kMostDeltaStretches = 64;
// Index entries read at a time while streaming the index.
constexpr std::size_t kIndexEntriesPerRead = 16384;
// Pack bytes read at a time: a run of neighbouring entries, some 700 commits.
constexpr std::uint64_t kRunBytes = 256 * 1024;
// A commit stated or stored larger than these is left to the library: its bytes would be held on every thread.
// zlib's stored form of incompressible bytes is a little larger than they are.
constexpr std::uint64_t kMostCommitBytes = 16 << 20;
constexpr std::uint64_t kMostStoredBytes = kMostCommitBytes + kMostCommitBytes / 64 + 64;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

bool read_exactly(const common::File& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  auto got = file.read_at(std::as_writable_bytes(out), offset);
  return got && *got == out.size();
}

struct EntryHeader {
  int type;
  std::uint64_t size;  // of the object, inflated
  std::size_t length;  // of the header
};

// The header of the pack entry at the start of `bytes`: the type in bits 4-6 of the first byte, the size in its
// low four bits and seven more bits from each byte that follows while the top bit is set. Nothing when it runs
// past `bytes` or past 64 bits.
std::optional<EntryHeader> entry_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  EntryHeader header{(bytes[0] >> 4) & 7, std::uint64_t{bytes[0]} & 15, 1};
  int shift = 4;
  for (std::uint8_t byte = bytes[0]; (byte & 0x80) != 0; shift += 7) {
    if (header.length == bytes.size() || shift > 57) return std::nullopt;
    byte = bytes[header.length++];
    header.size |= std::uint64_t{byte & 0x7fu} << shift;
  }
  return header;
}

// One pack's front between the passes over its index and the reading of its entries.
struct Front {
  common::File pack;
  std::vector<Oid> ids;                // sorted, as the index lists them
  std::vector<std::uint64_t> offsets;  // of the ids, in the same order
  std::vector<std::uint32_t> order;    // the indexes of the ids by offset
  std::uint64_t end = 0;               // where the front ends: the offset of the entry after its last
};

// The index file of one pack, checked against the pack's header, and its offsets as they are streamed.
class PackIndex {
 public:
  // Nothing when the files do not open or do not add up.
  static std::optional<PackIndex> open(const std::filesystem::path& index_path, common::File& pack) {
    auto file = common::File::open_regular(index_path);
    if (!file) return std::nullopt;
    auto size = file->size();
    auto pack_size = pack.size();
    if (!size || !pack_size || *pack_size < kPackHeaderBytes + kChecksumBytes) return std::nullopt;
    std::array<std::uint8_t, kIndexHeaderBytes> header;
    if (*size < kIndexHeaderBytes || !read_exactly(*file, header, 0)) return std::nullopt;
    if (!std::equal(kIndexSignature.begin(), kIndexSignature.end(), header.begin()) || be32(&header[4]) != 2) {
      return std::nullopt;
    }
    for (std::size_t i = 1; i < 256; ++i) {
      if (be32(&header[8 + 4 * i]) < be32(&header[8 + 4 * (i - 1)])) return std::nullopt;
    }
    PackIndex index(std::move(*file));
    index.count_ = be32(&header[8 + 4 * 255]);
    index.pack_size_ = *pack_size;
    // Ids, CRC-32s, offsets, the large offsets (8 bytes each, however many), the two checksums.
    const std::uint64_t fixed = kIndexHeaderBytes + std::uint64_t{index.count_} * (kIdBytes + 8) + 2 * kChecksumBytes;
    if (*size < fixed || (*size - fixed) % 8 != 0) return std::nullopt;
    index.large_count_ = (*size - fixed) / 8;
    std::array<std::uint8_t, kPackHeaderBytes> pack_header;
    if (!read_exactly(pack, pack_header, 0) || std::memcmp(pack_header.data(), "PACK", 4) != 0 ||
        (be32(&pack_header[4]) != 2 && be32(&pack_header[4]) != 3) || be32(&pack_header[8]) != index.count_) {
      return std::nullopt;
    }
    return index;
  }

  std::uint32_t count() const { return count_; }
  std::uint64_t pack_size() const { return pack_size_; }

  // Calls `take(position, offset, id)` for every entry in index order (the id only when `with_ids`, else
  // zeros) while it returns true: false when the index cannot be read, an offset lies outside the pack's entries
  // or `take` said so.
  template <class Take>
  bool stream(bool with_ids, Take&& take) const {
    std::vector<std::uint8_t> offsets(kIndexEntriesPerRead * 4);
    std::vector<std::uint8_t> ids(with_ids ? kIndexEntriesPerRead * kIdBytes : 0);
    const std::uint64_t ids_at = kIndexHeaderBytes;
    const std::uint64_t offsets_at = ids_at + std::uint64_t{count_} * (kIdBytes + 4);
    for (std::uint64_t first = 0; first < count_; first += kIndexEntriesPerRead) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kIndexEntriesPerRead, count_ - first));
      if (!read_exactly(file_, std::span(offsets).first(4 * n), offsets_at + 4 * std::uint64_t{first})) return false;
      if (with_ids &&
          !read_exactly(file_, std::span(ids).first(kIdBytes * n), ids_at + kIdBytes * std::uint64_t{first})) {
        return false;
      }
      for (std::size_t i = 0; i < n; ++i) {
        auto offset = resolve(be32(&offsets[4 * i]));
        if (!offset || *offset < kPackHeaderBytes || *offset >= pack_size_ - kChecksumBytes) return false;
        Oid id{};
        if (with_ids) std::memcpy(id.data(), &ids[kIdBytes * i], kIdBytes);
        if (!take(static_cast<std::uint32_t>(first + i), *offset, id)) return false;
      }
    }
    return true;
  }

 private:
  explicit PackIndex(common::File file) : file_(std::move(file)) {}

  std::optional<std::uint64_t> resolve(std::uint32_t value) const {
    if ((value & kLargeOffset) == 0) return value;
    const std::uint64_t at = value & ~kLargeOffset;
    if (at >= large_count_) return std::nullopt;
    std::array<std::uint8_t, 8> bytes;
    const std::uint64_t table = kIndexHeaderBytes + std::uint64_t{count_} * (kIdBytes + 8);
    if (!read_exactly(file_, bytes, table + 8 * at)) return std::nullopt;
    return be64(bytes.data());
  }

  common::File file_;
  std::uint32_t count_ = 0;
  std::uint64_t large_count_ = 0;
  std::uint64_t pack_size_ = 0;
};

// Where the front of the pack ends: the first entry of the first stretch that starts with a tree or a blob, or
// of the first of kMostDeltaStretches in a row that start with a delta; the pack's end when there is none.
std::optional<std::uint64_t> front_end(const PackIndex& index, const common::File& pack) {
  const std::uint64_t entries_end = index.pack_size() - kChecksumBytes;
  const std::uint64_t width = (entries_end - kPackHeaderBytes + kStretches - 1) / kStretches;
  std::vector<std::uint64_t> first(kStretches, UINT64_MAX);
  const bool streamed = index.stream(false, [&](std::uint32_t, std::uint64_t offset, const Oid&) {
    std::uint64_t& stretch = first[static_cast<std::size_t>((offset - kPackHeaderBytes) / width)];
    stretch = std::min(stretch, offset);
    return true;
  });
  if (!streamed) return std::nullopt;
  std::size_t deltas = 0;
  std::uint64_t first_delta = entries_end;
  for (const std::uint64_t offset : first) {
    if (offset == UINT64_MAX) continue;
    std::array<std::uint8_t, 16> bytes{};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), entries_end - offset));
    if (!read_exactly(pack, std::span(bytes).first(n), offset)) return std::nullopt;
    auto header = entry_header(std::span(bytes).first(n));
    if (!header) return offset;
    if (header->type == kTreeType || header->type == kBlobType) return offset;
    if (header->type == kOffsetDeltaType || header->type == kRefDeltaType) {
      if (deltas++ == 0) first_delta = offset;
      if (deltas == kMostDeltaStretches) return first_delta;
    } else {
      deltas = 0;
    }
  }
  return entries_end;
}

// The front of the pack of `index_path`, with at most `room` entries; nothing when it cannot be read or does
// not add up.
std::optional<Front> read_front(const std::filesystem::path& index_path, std::uint64_t room) {
  std::filesystem::path pack_path = index_path;
  pack_path.replace_extension(".pack");
  auto pack = common::File::open_regular(pack_path);
  if (!pack) return std::nullopt;
  auto index = PackIndex::open(index_path, *pack);
  if (!index) return std::nullopt;
  auto end = front_end(*index, *pack);
  if (!end) return std::nullopt;
  Front front{std::move(*pack), {}, {}, {}, *end};
  Oid previous{};
  const bool streamed = index->stream(true, [&](std::uint32_t position, std::uint64_t offset, const Oid& id) {
    // Listed twice or out of order, an id could be found at two positions, or at none.
    if (position > 0 && !(previous < id)) return false;
    previous = id;
    if (offset >= front.end) return true;
    if (front.ids.size() == room) return false;
    front.ids.push_back(id);
    front.offsets.push_back(offset);
    return true;
  });
  if (!streamed) return std::nullopt;
  front.order.resize(front.ids.size());
  std::iota(front.order.begin(), front.order.end(), 0);
  std::sort(front.order.begin(), front.order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return front.offsets[a] < front.offsets[b]; });
  // Two ids at one offset: one of them is not what is stored there.
  const auto same = [&](std::uint32_t a, std::uint32_t b) { return front.offsets[a] == front.offsets[b]; };
  if (std::adjacent_find(front.order.begin(), front.order.end(), same) != front.order.end()) return std::nullopt;
  return front;
}

}  // namespace

// The reading of the fronts' entries: runs of neighbours handed out to the threads one at a time.
class PackedCommits::Scan {
 public:
  Scan(PackedCommits& table, std::vector<Front>& fronts, std::stop_token stop)
      : table_(table), fronts_(fronts), stop_(std::move(stop)) {
    for (std::size_t f = 0; f < fronts_.size(); ++f) {
      const Front& front = fronts_[f];
      const std::vector<std::uint32_t>& order = front.order;
      const std::uint32_t base = table_.layers_[f].base;
      // Where the entry at `k` (by offset) ends: where the next one begins.
      const auto end_of = [&](std::size_t k) { return k + 1 < order.size() ? front.offsets[order[k + 1]] : front.end; };
      for (std::size_t begin = 0; begin < order.size();) {
        // As many entries as fit in one read; an entry larger than that, alone.
        const std::uint64_t start = front.offsets[order[begin]];
        std::size_t end = begin + 1;
        while (end < order.size() && end_of(end) - start <= kRunBytes) ++end;
        runs_.push_back(Run{f, base, {order.begin() + begin, order.begin() + end}, end_of(end - 1)});
        begin = end;
      }
    }
  }

  // Reads on `threads` threads, this one among them, until every run is read or the stop is requested.
  void run(std::size_t threads) {
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < std::min(threads, runs_.size()); ++i) {
      try {
        helpers.emplace_back([this] { read_runs(); });
      } catch (...) {
        break;  // no thread to be had: the others read the runs all the same
      }
    }
    read_runs();
    for (std::thread& helper : helpers) helper.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Run {
    std::size_t front;
    std::uint32_t base;
    std::vector<std::uint32_t> entries;  // indexes into the front, by offset
    std::uint64_t end;                   // where the last entry ends
  };

  // One thread's share. Never throws: what it caught is kept for run().
  void read_runs() {
    z_stream zlib{};
    if (inflateInit(&zlib) != Z_OK) return;  // no memory for it: the library reads these commits instead
    try {
      std::vector<std::uint8_t> bytes;
      std::vector<std::uint8_t> commit;
      std::vector<Oid> parents;
      for (std::size_t r = next_.fetch_add(1); r < runs_.size() && !stop_.stop_requested() && !failed_.load();
           r = next_.fetch_add(1)) {
        read_run(runs_[r], zlib, bytes, commit, parents);
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_ = true;
    }
    inflateEnd(&zlib);
  }

  void read_run(const Run& run, z_stream& zlib, std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& commit,
                std::vector<Oid>& parents) {
    const Front& front = fronts_[run.front];
    const std::uint64_t start = front.offsets[run.entries.front()];
    if (run.end - start > kRunBytes) {
      // A run of one large entry, read whole only when its header says it is a commit small enough to hold.
      std::array<std::uint8_t, 16> head{};
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), run.end - start));
      if (!read_exactly(front.pack, std::span(head).first(n), start)) return;
      auto header = entry_header(std::span(head).first(n));
      if (!header || header->type != kCommitType || header->size > kMostCommitBytes ||
          run.end - start > header->length + kMostStoredBytes) {
        return;
      }
    }
    bytes.resize(static_cast<std::size_t>(run.end - start));
    if (!read_exactly(front.pack, bytes, start)) return;
    for (std::size_t i = 0; i < run.entries.size(); ++i) {
      const std::uint32_t entry = run.entries[i];
      const std::uint64_t end = i + 1 < run.entries.size() ? front.offsets[run.entries[i + 1]] : run.end;
      const auto stored = std::span(bytes).subspan(static_cast<std::size_t>(front.offsets[entry] - start),
                                                   static_cast<std::size_t>(end - front.offsets[entry]));
      auto header = entry_header(stored);
      if (!header || header->type != kCommitType || header->size > kMostCommitBytes) continue;
      commit.resize(static_cast<std::size_t>(header->size));
      if (!inflate_whole(zlib, stored.subspan(header->length), commit)) continue;
      parents.clear();
      commit_parents(commit, parents);
      take(run.base + entry, parents);
    }
    // What a large commit took is not kept for the runs that follow.
    if (bytes.capacity() > kRunBytes) std::vector<std::uint8_t>().swap(bytes);
    if (commit.capacity() > kRunBytes) std::vector<std::uint8_t>().swap(commit);
  }

  // Inflates the zlib stream at the start of `stored` into `out`, which must come out exactly full, with the
  // stream's checksum checked: as the library reads an object.
  static bool inflate_whole(z_stream& zlib, std::span<const std::uint8_t> stored, std::span<std::uint8_t> out) {
    if (inflateReset(&zlib) != Z_OK) return false;
    // zlib's counts are 32-bit: a commit and its stored bytes are far below that here.
    zlib.next_in = const_cast<Bytef*>(stored.data());
    zlib.avail_in = static_cast<uInt>(stored.size());
    std::uint8_t spare = 0;
    zlib.next_out = out.empty() ? &spare : out.data();
    zlib.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&zlib, Z_FINISH);
    return result == Z_STREAM_END && zlib.total_out == out.size();
  }

  // Records the parents of the commit at `at`: two in place when the fronts list them, else a list.
  void take(std::uint32_t at, const std::vector<Oid>& parents) {
    std::array<std::optional<std::uint32_t>, 2> inline_parents;
    bool in_place = parents.size() <= 2;
    for (std::size_t i = 0; i < parents.size() && in_place; ++i) {
      inline_parents[i] = table_.position(parents[i]);
      in_place = inline_parents[i].has_value();
    }
    std::uint32_t* slot = &table_.parents_[2 * std::size_t{at}];
    if (in_place) {
      slot[1] = parents.size() < 2 ? kNone : *inline_parents[1];
      slot[0] = parents.empty() ? kNone : *inline_parents[0];
      return;
    }
    std::lock_guard lock(mutex_);
    slot[1] = static_cast<std::uint32_t>(table_.lists_.size());
    slot[0] = kList;
    table_.lists_.push_back(static_cast<std::uint32_t>(parents.size()));
    for (const Oid& parent : parents) {
      if (auto position = table_.position(parent)) {
        table_.lists_.push_back(*position);
      } else {
        table_.lists_.push_back(kOther | static_cast<std::uint32_t>(table_.others_.size()));
        table_.others_.push_back(parent);
      }
    }
  }

  PackedCommits& table_;
  std::vector<Front>& fronts_;
  std::stop_token stop_;
  std::vector<Run> runs_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // over lists_, others_ and failure_
  std::exception_ptr failure_;
};

PackedCommits PackedCommits::read(const std::filesystem::path& objects_dir, std::size_t threads, std::stop_token stop,
                                  const std::function<void(std::uint64_t)>& report_held) {
  PackedCommits table;
  // The packs in name order, so that the first to list an id is the same on every run.
  std::vector<std::filesystem::path> indexes;
  const auto prefix = std::filesystem::path("pack-").native();
  std::error_code error;
  for (std::filesystem::directory_iterator it(objects_dir / "pack", error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() == ".idx" && path.filename().native().starts_with(prefix)) indexes.push_back(path);
  }
  std::sort(indexes.begin(), indexes.end());

  std::vector<Front> fronts;
  std::uint64_t entries = 0;
  std::uint64_t held = 0;
  for (const auto& index : indexes) {
    if (stop.stop_requested()) return PackedCommits();
    auto front = read_front(index, kMaxEntries - entries);
    if (!front || front->ids.empty()) continue;
    table.layers_.push_back(Layer{{}, static_cast<std::uint32_t>(entries)});
    entries += front->ids.size();
    // The ids stay; the offsets and their order go after the scan, and the runs' copy of the order.
    held += front->ids.size() * (sizeof(Oid) + sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t));
    if (report_held) report_held(held);
    fronts.push_back(std::move(*front));
  }
  for (std::size_t f = 0; f < fronts.size(); ++f) table.layers_[f].ids = std::move(fronts[f].ids);
  table.parents_.assign(2 * entries, kUnknown);
  if (report_held) report_held(held + table.parents_.size() * sizeof(std::uint32_t) + threads * kRunBytes);

  Scan scan(table, fronts, stop);
  scan.run(std::max<std::size_t>(threads, 1));
  if (stop.stop_requested()) return PackedCommits();
  for (std::size_t at = 0; at < entries; ++at) table.known_ += table.parents_[2 * at] != kUnknown;
  if (report_held) report_held(table.bytes());
  return table;
}

std::optional<std::uint32_t> PackedCommits::position(const Oid& id) const {
  for (const Layer& layer : layers_) {
    const auto found = std::lower_bound(layer.ids.begin(), layer.ids.end(), id);
    if (found != layer.ids.end() && *found == id) {
      return layer.base + static_cast<std::uint32_t>(found - layer.ids.begin());
    }
  }
  return std::nullopt;
}

const Oid& PackedCommits::id(std::uint32_t at) const {
  // The last layer that starts at or before `at`.
  const auto layer = std::prev(std::upper_bound(layers_.begin(), layers_.end(), at,
                                                [](std::uint32_t value, const Layer& l) { return value < l.base; }));
  return layer->ids[at - layer->base];
}

void PackedCommits::parents(std::uint32_t at, std::vector<std::uint32_t>& positions, std::vector<Oid>& others) const {
  const std::uint32_t first = parents_[2 * std::size_t{at}];
  const std::uint32_t second = parents_[2 * std::size_t{at} + 1];
  if (first == kNone) return;
  if (first != kList) {
    positions.push_back(first);
    if (second != kNone) positions.push_back(second);
    return;
  }
  const std::uint32_t count = lists_[second];
  for (std::uint32_t i = 1; i <= count; ++i) {
    const std::uint32_t value = lists_[second + i];
    if ((value & kOther) == 0) {
      positions.push_back(value);
    } else {
      others.push_back(others_[value & ~kOther]);
    }
  }
}

std::uint64_t PackedCommits::bytes() const {
  std::uint64_t bytes = parents_.capacity() * sizeof(std::uint32_t) + lists_.capacity() * sizeof(std::uint32_t) +
                        others_.capacity() * sizeof(Oid);
  for (const Layer& layer : layers_) bytes += layer.ids.capacity() * sizeof(Oid);
  return bytes;
}

}  // namespace pellum::git
