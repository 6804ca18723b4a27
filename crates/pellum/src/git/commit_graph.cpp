#include "git/commit_graph.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <queue>
#include <span>
#include <string>
#include <utility>

namespace pellum::git {
namespace {

// The file's layout (Git's Documentation/gitformat-commit-graph.txt), all integers big-endian:
//   header      "CGPH", version 1, hash version 1 (SHA-1), number of chunks C, number of base layers B
//   chunk table C + 1 entries of a 4-byte id and an 8-byte offset; the last has id 0 and marks the end
//   chunks      OIDF: 256 cumulative counts by first byte; OIDL: the sorted ids, 20 bytes each;
//               CDAT: per commit the tree id (20), two parent values (4 + 4) and generation and time (8);
//               EDGE: the further parents of octopus merges; BASE: the hashes of the B base layers
//   trailer     the file's 20-byte SHA-1 (a chain names each layer by it)
constexpr std::uint32_t kSignature = 0x43475048;    // "CGPH"
constexpr std::uint32_t kChunkFanout = 0x4f494446;  // "OIDF"
constexpr std::uint32_t kChunkIds = 0x4f49444c;     // "OIDL"
constexpr std::uint32_t kChunkData = 0x43444154;    // "CDAT"
constexpr std::uint32_t kChunkEdges = 0x45444745;   // "EDGE"
constexpr std::uint32_t kChunkBases = 0x42415345;   // "BASE"
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kChunkEntryBytes = 12;
constexpr std::size_t kIdBytes = 20;
constexpr std::size_t kDataBytes = 36;
constexpr std::size_t kFanoutBytes = 256 * 4;
// A parent value: a position, no parent, or (the second one only) the flag of an octopus merge and the index of
// its list in EDGE, whose last entry carries the same flag.
constexpr std::uint32_t kNoParent = 0x70000000;
constexpr std::uint32_t kFlag = 0x80000000;
static_assert(CommitGraph::kMaxCommits <= kNoParent, "a position must never read as no parent");

// Records read front to back are fetched this many bytes at a time.
constexpr std::size_t kReadBytes = 64 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

common::Status read_exactly(const common::File& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  auto got = file.read_at(std::as_writable_bytes(out), offset);
  if (!got) return common::fail(std::move(got.error()));
  if (*got != out.size()) return common::fail("the file ends early");
  return {};
}

// Fixed-size records of one region of a file, read front to back through a buffer of whole records.
class RecordReader {
 public:
  RecordReader(const common::File& file, std::uint64_t offset, std::uint64_t records, std::size_t record_bytes)
      : file_(&file), offset_(offset), left_(records), record_bytes_(record_bytes) {}

  // The next record's bytes, valid until the next call; the caller asks no more than the region holds.
  common::Result<const std::uint8_t*> next() {
    if (at_ == buffer_.size()) {
      const std::uint64_t fetch = std::min<std::uint64_t>(left_, std::max<std::size_t>(1, kReadBytes / record_bytes_));
      buffer_.resize(static_cast<std::size_t>(fetch) * record_bytes_);
      if (auto read = read_exactly(*file_, buffer_, offset_); !read) return common::fail(std::move(read.error()));
      offset_ += buffer_.size();
      left_ -= fetch;
      at_ = 0;
    }
    const std::uint8_t* record = buffer_.data() + at_;
    at_ += record_bytes_;
    return record;
  }

 private:
  const common::File* file_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::size_t record_bytes_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
};

// An existing regular file opened for reading (a link is followed); nothing when there is none. Anything else
// at the path (a directory, a pipe that would block the open) is an error.
common::Result<std::optional<common::File>> open_regular(const std::filesystem::path& path) {
  auto type = common::entry_type(path);
  if (!type) return common::fail(std::move(type.error()));
  if (*type == common::EntryType::kMissing) return std::optional<common::File>();
  if (auto size = common::regular_file_size(path); !size) return common::fail(std::move(size.error()));
  auto file = common::File::open(path, common::FileMode::kRead);
  if (!file) return common::fail(std::move(file.error()));
  return std::optional<common::File>(std::move(*file));
}

struct Chunk {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool present = false;
};

// What one file adds to the graph, checked whole before it is added.
struct LayerContent {
  CommitGraph::Layer layer;
  std::vector<std::uint32_t> parents;
  std::vector<std::uint32_t> edges;
};

// Reads and checks one file. `base` commits lie in the layers below, whose hashes are `base_hashes`;
// `edge_base` entries of EDGE lists come before this file's; a chain's layer must end with `trailer`.
common::Result<LayerContent> load_layer(common::File file, std::uint32_t base, std::span<const Oid> base_hashes,
                                        std::size_t edge_base, const std::optional<Oid>& trailer) {
  auto file_size = file.size();
  if (!file_size) return common::fail(std::move(file_size.error()));
  if (*file_size < kHeaderBytes + kChunkEntryBytes + kIdBytes) return common::fail("too short for a commit-graph");
  const std::uint64_t end = *file_size - kIdBytes;  // the chunks end before the trailer

  std::array<std::uint8_t, kHeaderBytes> header;
  if (auto read = read_exactly(file, header, 0); !read) return common::fail(std::move(read.error()));
  if (be32(header.data()) != kSignature) return common::fail("not a commit-graph (no CGPH signature)");
  if (header[4] != 1) return common::fail("commit-graph version " + std::to_string(header[4]) + " is unknown");
  if (header[5] != 1)
    return common::fail("commit-graph of hash version " + std::to_string(header[5]) + " is not SHA-1");
  const std::size_t chunk_count = header[6];
  if (header[7] != base_hashes.size()) return common::fail("commit-graph names the wrong number of base layers");

  const std::uint64_t table_end = kHeaderBytes + (chunk_count + 1) * kChunkEntryBytes;
  if (table_end > end) return common::fail("commit-graph chunk table runs past the end");
  std::vector<std::uint8_t> table(static_cast<std::size_t>(table_end - kHeaderBytes));
  if (auto read = read_exactly(file, table, kHeaderBytes); !read) return common::fail(std::move(read.error()));
  Chunk fanout, ids, data, edges, bases;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    const std::uint8_t* entry = table.data() + i * kChunkEntryBytes;
    const std::uint64_t offset = be64(entry + 4);
    const std::uint64_t next = be64(entry + kChunkEntryBytes + 4);
    // In order and inside the file: each chunk's size is the distance to the next offset.
    if (offset < table_end || next < offset || next > end) return common::fail("commit-graph chunk out of range");
    Chunk* chunk = nullptr;
    switch (be32(entry)) {
      case kChunkFanout: chunk = &fanout; break;
      case kChunkIds: chunk = &ids; break;
      case kChunkData: chunk = &data; break;
      case kChunkEdges: chunk = &edges; break;
      case kChunkBases: chunk = &bases; break;
      default: continue;  // generation data and the like: not needed for parents
    }
    if (chunk->present) return common::fail("commit-graph chunk given twice");
    *chunk = {offset, next - offset, true};
  }
  if (be32(table.data() + chunk_count * kChunkEntryBytes) != 0) return common::fail("commit-graph chunk table unended");
  if (!fanout.present || !ids.present || !data.present) return common::fail("commit-graph lacks a required chunk");

  LayerContent out;
  CommitGraph::Layer& layer = out.layer;
  if (fanout.size != kFanoutBytes) return common::fail("commit-graph fan-out of the wrong size");
  std::array<std::uint8_t, kFanoutBytes> fanout_bytes;
  if (auto read = read_exactly(file, fanout_bytes, fanout.offset); !read) return common::fail(std::move(read.error()));
  for (std::size_t b = 0; b < 256; ++b) {
    layer.fanout[b] = be32(fanout_bytes.data() + 4 * b);
    if (b > 0 && layer.fanout[b] < layer.fanout[b - 1]) return common::fail("commit-graph fan-out decreases");
  }
  layer.count = layer.fanout[255];
  layer.base = base;
  if (layer.count > CommitGraph::kMaxCommits - base) return common::fail("commit-graph holds too many commits");
  const std::uint32_t known = base + layer.count;  // positions this layer may name: its own and those below
  if (ids.size != std::uint64_t{layer.count} * kIdBytes || data.size != std::uint64_t{layer.count} * kDataBytes) {
    return common::fail("commit-graph id or data chunk of the wrong size");
  }
  layer.ids_offset = ids.offset;

  if (!base_hashes.empty()) {
    if (!bases.present || bases.size != base_hashes.size() * kIdBytes) return common::fail("commit-graph base list");
    std::vector<std::uint8_t> listed(static_cast<std::size_t>(bases.size));
    if (auto read = read_exactly(file, listed, bases.offset); !read) return common::fail(std::move(read.error()));
    if (std::memcmp(listed.data(), base_hashes.data(), listed.size()) != 0) {
      return common::fail("commit-graph layer built on other base layers than the chain names");
    }
  }
  if (trailer) {
    Oid hash;
    if (auto read = read_exactly(file, hash, end); !read) return common::fail(std::move(read.error()));
    if (hash != *trailer) return common::fail("commit-graph layer is not the file the chain names");
  }

  // Sorted strictly and filed under the right first byte: else a lookup could miss a commit the graph holds,
  // which the walk would then count once as an object and once more by its position. Checked first, as the
  // cheapest check that a file of made-up sizes (a sparse one, say) fails before its parents are read.
  RecordReader id_reader(file, ids.offset, layer.count, kIdBytes);
  Oid previous{};
  for (std::uint32_t i = 0; i < layer.count; ++i) {
    auto id = id_reader.next();
    if (!id) return common::fail(std::move(id.error()));
    Oid current;
    std::memcpy(current.data(), *id, kIdBytes);
    const std::uint8_t first_byte = current[0];
    const bool filed = i < layer.fanout[first_byte] && (first_byte == 0 || i >= layer.fanout[first_byte - 1]);
    if (!filed || (i > 0 && !(previous < current))) return common::fail("commit-graph ids out of order");
    previous = current;
  }

  // Every list ends inside the chunk and names known positions, so a walk from any index in it stops in it.
  if (edges.present) {
    if (edges.size % 4 != 0 || edge_base + edges.size / 4 >= kFlag) return common::fail("commit-graph EDGE size");
    out.edges.resize(static_cast<std::size_t>(edges.size / 4));
    RecordReader reader(file, edges.offset, out.edges.size(), 4);
    for (auto& value : out.edges) {
      auto record = reader.next();
      if (!record) return common::fail(std::move(record.error()));
      value = be32(*record);
      if ((value & ~kFlag) >= known) return common::fail("commit-graph EDGE names an unknown position");
    }
    if (!out.edges.empty() && (out.edges.back() & kFlag) == 0) return common::fail("commit-graph EDGE list unended");
  }

  out.parents.resize(std::size_t{layer.count} * 2);
  RecordReader rows(file, data.offset, layer.count, kDataBytes);
  for (std::uint32_t i = 0; i < layer.count; ++i) {
    auto row = rows.next();
    if (!row) return common::fail(std::move(row.error()));
    const std::uint32_t first = be32(*row + kIdBytes);
    std::uint32_t second = be32(*row + kIdBytes + 4);
    const bool first_ok = first == kNoParent ? second == kNoParent : first < known;
    bool second_ok = second == kNoParent || second < known;
    if (second != kNoParent && (second & kFlag) != 0) {
      second_ok = (second & ~kFlag) < out.edges.size();
      second = kFlag | static_cast<std::uint32_t>(edge_base + (second & ~kFlag));
    }
    if (!first_ok || !second_ok) return common::fail("commit-graph parent out of range");
    out.parents[2 * std::size_t{i}] = first;
    out.parents[2 * std::size_t{i} + 1] = second;
  }

  layer.file = std::move(file);
  return out;
}

// No id in two layers: in a chain Git writes each commit into one layer only. The layers' sorted lists are
// merged, so the check reads each id once.
common::Status check_layers_disjoint(const std::vector<CommitGraph::Layer>& layers) {
  if (layers.size() < 2) return {};
  struct Head {
    Oid id;
    std::size_t layer;
  };
  const auto later = [](const Head& a, const Head& b) { return b.id < a.id; };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  std::vector<RecordReader> readers;
  std::vector<std::uint32_t> left;
  const auto advance = [&](std::size_t i) -> common::Status {
    if (left[i] == 0) return {};
    --left[i];
    auto id = readers[i].next();
    if (!id) return common::fail(std::move(id.error()));
    Head head{{}, i};
    std::memcpy(head.id.data(), *id, kIdBytes);
    heads.push(head);
    return {};
  };
  for (const auto& layer : layers) {
    readers.emplace_back(layer.file, layer.ids_offset, layer.count, kIdBytes);
    left.push_back(layer.count);
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (auto pushed = advance(i); !pushed) return pushed;
  }
  std::optional<Oid> previous;
  while (!heads.empty()) {
    const Head head = heads.top();
    heads.pop();
    if (previous == head.id) return common::fail("commit-graph layers list one commit twice");
    previous = head.id;
    if (auto pushed = advance(head.layer); !pushed) return pushed;
  }
  return {};
}

// The chain's layer hashes, base first, up to kMaxLayers; a line that is no hash ends the chain there.
common::Result<std::vector<Oid>> read_chain(const common::File& file) {
  constexpr std::size_t kLineBytes = 41;
  std::string text(CommitGraph::kMaxLayers * kLineBytes, '\0');
  auto got = file.read_at(std::as_writable_bytes(std::span(text)), 0);
  if (!got) return common::fail(std::move(got.error()));
  text.resize(*got);
  std::vector<Oid> hashes;
  for (std::size_t at = 0; at + kLineBytes <= text.size(); at += kLineBytes) {
    auto hash = parse_hex(std::string_view(text).substr(at, 40));
    if (!hash || text[at + 40] != '\n') break;
    hashes.push_back(*hash);
  }
  return hashes;
}

}  // namespace

common::Result<std::optional<CommitGraph>> CommitGraph::load(const std::filesystem::path& objects_dir) {
  const std::filesystem::path info = objects_dir / "info";
  CommitGraph graph;
  const auto add = [&graph](LayerContent content) {
    graph.parents_.insert(graph.parents_.end(), content.parents.begin(), content.parents.end());
    graph.edges_.insert(graph.edges_.end(), content.edges.begin(), content.edges.end());
    graph.layers_.push_back(std::move(content.layer));
  };

  std::optional<common::Error> single_error;
  auto single = open_regular(info / "commit-graph");
  if (!single) {
    single_error = std::move(single.error());
  } else if (*single) {
    auto content = load_layer(std::move(**single), 0, {}, 0, std::nullopt);
    if (content) {
      add(std::move(*content));
      graph.edge_reads_left_ = graph.edges_.size();
      return std::optional<CommitGraph>(std::move(graph));
    }
    single_error = std::move(content.error());
  }

  // As Git: a single file that does not load leaves the chain to answer.
  const std::filesystem::path chain_dir = info / "commit-graphs";
  auto chain_file = open_regular(chain_dir / "commit-graph-chain");
  if (!chain_file || !*chain_file) {
    if (single_error) return common::fail(std::move(*single_error));
    if (!chain_file) return common::fail(std::move(chain_file.error()));
    return std::optional<CommitGraph>();
  }
  auto hashes = read_chain(**chain_file);
  if (!hashes) return common::fail(std::move(hashes.error()));
  for (std::size_t i = 0; i < hashes->size(); ++i) {
    const Oid& hash = (*hashes)[i];
    auto file = open_regular(chain_dir / ("graph-" + to_hex(hash) + ".graph"));
    common::Result<LayerContent> content = common::fail("commit-graph layer " + to_hex(hash) + " is missing");
    if (!file) content = common::fail(std::move(file.error()));
    if (file && *file) {
      content = load_layer(std::move(**file), graph.size(), std::span(*hashes).first(i), graph.edges_.size(), hash);
    }
    if (!content) {
      if (i == 0) return common::fail(std::move(content.error()));
      break;  // the layers below stand on their own
    }
    add(std::move(*content));
  }
  if (graph.layers_.empty()) return std::optional<CommitGraph>();
  if (auto disjoint = check_layers_disjoint(graph.layers_); !disjoint) return common::fail(std::move(disjoint.error()));
  graph.edge_reads_left_ = graph.edges_.size();
  return std::optional<CommitGraph>(std::move(graph));
}

common::Result<std::optional<std::uint32_t>> CommitGraph::position(const Oid& id) const {
  for (const Layer& layer : layers_) {
    std::uint32_t low = id[0] == 0 ? 0 : layer.fanout[id[0] - 1];
    std::uint32_t high = layer.fanout[id[0]];
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      Oid listed;
      if (auto read = read_exactly(layer.file, listed, layer.ids_offset + std::uint64_t{middle} * kIdBytes); !read) {
        return common::fail(std::move(read.error()));
      }
      if (listed == id) return std::optional<std::uint32_t>(layer.base + middle);
      if (listed < id) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
  }
  return std::optional<std::uint32_t>();
}

common::Status CommitGraph::parents(std::uint32_t position, std::vector<std::uint32_t>& out) {
  const std::uint32_t first = parents_[2 * std::size_t{position}];
  const std::uint32_t second = parents_[2 * std::size_t{position} + 1];
  if (first == kNoParent) return {};
  out.push_back(first);
  if (second == kNoParent) return {};
  if ((second & kFlag) == 0) {
    out.push_back(second);
    return {};
  }
  // Checked when loaded: the list ends inside its layer's entries.
  for (std::size_t at = second & ~kFlag;; ++at) {
    if (edge_reads_left_ == 0) return common::fail("commit-graph octopus lists are shared between commits");
    --edge_reads_left_;
    out.push_back(edges_[at] & ~kFlag);
    if ((edges_[at] & kFlag) != 0) return {};
  }
}

}  // namespace pellum::git
