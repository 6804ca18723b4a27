// Counting the commits reachable from one: the history's share of an index build (metadata.json's
// git_revision), which the build driver runs on a thread of its own beside the passes.
//
// Commits that a table holds are walked by their positions in it, a bit each, without reading an object: the
// repository's commit-graph when it has one, else the commits of its packs' fronts, read from the pack files
// by several threads before the walk (git/pack_commits.h). The others (all of them without either, those newer
// than the graph with one, those stored loose or as deltas) are read as objects through the Git library, and
// each parent is looked up in the table, so that the walk enters it as soon as it can. A commit is counted
// either by its position or by its id, never both: an id goes to the objects only when the table does not hold
// it as a commit whose parents it knows, and the table's ids are sorted and listed once (the graph's load() and
// the packs' read checked it). A graph that fails during the walk (a file that cannot be read any more, octopus
// lists shared between commits) is dropped and the count starts over without it, so the number never depends
// on whether a graph was there; the packs' table is in memory and cannot fail.
#include "git/commit_count.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "git/commit_graph.h"
#include "git/pack_commits.h"
#include "os_path.h"

namespace pellum::git {
namespace {

// The ids of the commits read as objects, each once, in the order found: the walk's set, and where its heap of
// commits not yet read finds their ids. The ids lie in the blocks of a deque, which never move (20 bytes and a
// little per commit), and an open-addressing table of 4-byte slots, kept between 3/8 and 3/4 full, finds an id
// again (5 to 11 bytes per commit): 26 to 32 bytes per commit in all, where a hash set of ids took about 56 (a
// node of 48 bytes and a bucket pointer), and no block is copied as the set grows. A slot holds the id's index
// and, above it, a few more bits of its hash: a probe that passes other ids compares those bits, and reads an id
// from the deque (a cache miss each, a fifth of the count's time while the passes ran) only when they match.
class OidQueue {
 public:
  OidQueue() : slots_(kFirstSlots, 0) {}

  // Adds `id` at the end unless it is there already; whether it was added. Once full, adds nothing more.
  bool insert(const Oid& id) {
    if (ids_.size() >= kMaxIds) {
      overflowed_ = true;
      return false;
    }
    if ((ids_.size() + 1) * 4 > slots_.size() * 3) grow();
    const std::uint64_t hash = hash_of(id);
    const std::uint32_t tag = tag_of(hash);
    std::size_t at = hash & (slots_.size() - 1);
    for (; slots_[at] != 0; at = (at + 1) & (slots_.size() - 1)) {
      if ((slots_[at] & ~kIndexMask) == tag && ids_[(slots_[at] & kIndexMask) - 1] == id) return false;
    }
    ids_.push_back(id);
    slots_[at] = tag | static_cast<std::uint32_t>(ids_.size());
    return true;
  }
  std::size_t size() const { return ids_.size(); }
  // What the ids and their table take.
  std::uint64_t bytes() const { return ids_.size() * sizeof(Oid) + slots_.size() * sizeof(std::uint32_t); }
  const Oid& operator[](std::size_t i) const { return ids_[i]; }
  // Whether an id was refused for want of room: far more commits than any repository has.
  bool overflowed() const { return overflowed_; }

 private:
  static constexpr std::size_t kFirstSlots = 1024;
  static constexpr int kIndexBits = 26;
  static constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kIndexBits) - 1;
  static constexpr std::size_t kMaxIds = kIndexMask - 1;  // an index + 1 fits, and 0 stays "free"

  static std::uint64_t hash_of(const Oid& id) {
    std::uint64_t hash;
    std::memcpy(&hash, id.data(), sizeof hash);  // object ids are uniformly distributed already
    return hash;
  }
  // The hash's top bits, which the slot's place (its low bits) does not already tell.
  static std::uint32_t tag_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> (32 + kIndexBits)) << kIndexBits;
  }

  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const std::uint64_t hash = hash_of(ids_[i]);
      std::size_t at = hash & (slots_.size() - 1);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = tag_of(hash) | static_cast<std::uint32_t>(i + 1);
    }
  }

  std::deque<Oid> ids_;
  std::vector<std::uint32_t> slots_;
  bool overflowed_ = false;
};

// The boundary commits of a shallow clone, whose parents the clone does not hold; sorted.
std::vector<Oid> shallow_boundary(const HistorySource& source) {
  std::vector<Oid> boundary;
  if (!source.shallow) return boundary;
  std::ifstream in(source.common_dir / "shallow", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (auto id = parse_hex(line.substr(0, 40))) boundary.push_back(*id);
  }
  std::sort(boundary.begin(), boundary.end());
  return boundary;
}

// One walk from the start, with a graph (which it uses up: see CommitGraph::parents), with the packs' table, or
// with neither.
//
// The commits read as objects are read newest first: newest by the committer time of the commit that named
// them, since a commit's own time is known only once it is read. Git packs commits newest first by that time,
// so the walk goes through the pack front to back, in one window after another. Taken in the order of a queue,
// the commits of a history with many branches in flight came from all over the pack: with the few windows of a
// low memory limit, which the passes' readers map too, the same regions were mapped and unmapped thousands of
// times. The count is the same in any order.
class Walk {
 public:
  Walk(ObjectReader& reader, CommitGraph* graph, const PackedCommits* packed, const std::vector<Oid>& boundary,
       std::stop_token stop, const std::function<void(std::uint64_t)>& report_held)
      : reader_(reader),
        graph_(graph),
        packed_(packed),
        boundary_(boundary),
        stop_(std::move(stop)),
        report_held_(report_held) {
    // The table's side: a bit per commit it holds, and a stack of the positions found but not yet walked (4
    // bytes each, at most the width of the history). The graph itself holds 8 bytes a commit, the packs'
    // table 28.
    if (graph_ != nullptr) seen_.resize((std::size_t{graph_->size()} + 63) / 64);
    if (packed_ != nullptr) seen_.resize((std::size_t{packed_->size()} + 63) / 64);
    report();
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    if (report_held_) report_held_(0);
  }

  // The count; an error when the walk cannot be set up (the start cannot be read or is no commit) or was
  // stopped; nothing when the graph failed on the way.
  common::Result<std::optional<CommitCount>> run(const Oid& start) {
    for (const Oid& id : boundary_) {
      auto at = position(id);
      if (!at) return std::optional<CommitCount>();
      if (*at) stops_.push_back(**at);
    }
    std::sort(stops_.begin(), stops_.end());
    if (!route(start, std::numeric_limits<std::uint64_t>::max())) return std::optional<CommitCount>();
    if (objects_.size() == 1) {
      auto kind = reader_.read(start);
      if (!kind) return common::fail(std::move(kind.error()));
      if (*kind != ObjectKind::kCommit) return common::fail("object " + to_hex(start) + " is not a commit");
    }

    std::vector<std::uint32_t> parents;
    std::vector<Oid> others;
    while (true) {
      if (stop_.stop_requested()) return common::fail("the commit count was stopped");
      if (!pending_.empty()) {
        const std::uint32_t at = pending_.back();
        pending_.pop_back();
        if (std::binary_search(stops_.begin(), stops_.end(), at)) continue;
        parents.clear();
        if (graph_ != nullptr) {
          if (!graph_->parents(at, parents)) return std::optional<CommitCount>();
          for (const std::uint32_t parent : parents) mark(parent);
          continue;
        }
        // A parent the packs' table holds but did not read (a delta, say), or holds not at all, is read as an
        // object; its time is not known, and it comes after those whose time is.
        others.clear();
        packed_->parents(at, parents, others);
        for (const std::uint32_t parent : parents) {
          if (packed_->known(parent)) {
            mark(parent);
          } else {
            route(packed_->id(parent), 0);
          }
        }
        for (const Oid& other : others) route(other, 0);
        if (objects_.overflowed()) return common::fail("too many commits to count");
        continue;
      }
      if (found_.empty()) break;
      std::pop_heap(found_.begin(), found_.end());
      const Oid id = objects_[found_.back().index];
      found_.pop_back();
      if (std::binary_search(boundary_.begin(), boundary_.end(), id)) continue;
      auto kind = reader_.read(id);
      if (!kind || *kind != ObjectKind::kCommit) continue;  // an unreadable commit still counts once
      if (!read_parents(reader_.data())) return std::optional<CommitCount>();
      if (objects_.overflowed()) return common::fail("too many commits to count");
    }
    CommitCount counted{positions_ + objects_.size(), 0, 0, objects_.size()};
    (graph_ != nullptr ? counted.from_graph : counted.from_packs) = positions_;
    return std::optional<CommitCount>(counted);
  }

 private:
  // A commit found as an object and not yet read, with the time of the commit that named it.
  struct Found {
    std::uint64_t time;
    std::uint32_t index;  // in objects_
    // The heap's order: the newest on top, and of the same time the one found first.
    bool operator<(const Found& other) const { return time != other.time ? time < other.time : index > other.index; }
  };

  // Takes in the parents that a commit's bytes name, under the commit's time. False when the graph cannot be
  // read.
  bool read_parents(std::span<const std::uint8_t> commit) {
    parents_.clear();
    const std::uint64_t time = commit_parents(commit, parents_);
    for (const Oid& parent : parents_) {
      if (!route(parent, time)) return false;
    }
    return true;
  }

  // The position of a commit whose parents the table knows; nothing when it holds none. An error when the
  // graph cannot be read.
  common::Result<std::optional<std::uint32_t>> position(const Oid& id) const {
    if (graph_ != nullptr) return graph_->position(id);
    if (packed_ != nullptr) {
      if (auto at = packed_->position(id); at && packed_->known(*at)) return std::optional<std::uint32_t>(*at);
    }
    return std::optional<std::uint32_t>();
  }

  // Takes `id`, named by a commit of time `time`, in: by its position when the table holds it, else into the
  // objects. False when the graph cannot be read.
  bool route(const Oid& id, std::uint64_t time) {
    auto at = position(id);
    if (!at) return false;
    if (*at) {
      mark(**at);
      return true;
    }
    if (!objects_.insert(id)) return true;
    const std::size_t room = found_.capacity();
    found_.push_back(Found{time, static_cast<std::uint32_t>(objects_.size() - 1)});
    std::push_heap(found_.begin(), found_.end());
    // Told now and then, not on every id: a table growth is the only large step.
    constexpr std::size_t kReportEvery = 4096;
    if (objects_.size() % kReportEvery == 0 || found_.capacity() != room) report();
    return true;
  }

  void report() {
    if (!report_held_) return;
    report_held_(objects_.bytes() + seen_.capacity() * sizeof(std::uint64_t) + found_.capacity() * sizeof(Found) +
                 (stops_.capacity() + pending_.capacity()) * sizeof(std::uint32_t) +
                 (packed_ != nullptr ? packed_->bytes() : 0));
  }

  void mark(std::uint32_t at) {
    std::uint64_t& word = seen_[at / 64];
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    if ((word & bit) != 0) return;
    word |= bit;
    ++positions_;
    const std::size_t room = pending_.capacity();
    pending_.push_back(at);
    if (pending_.capacity() != room) report();
  }

  ObjectReader& reader_;
  CommitGraph* graph_;
  const PackedCommits* packed_;
  const std::vector<Oid>& boundary_;
  std::stop_token stop_;
  const std::function<void(std::uint64_t)>& report_held_;
  std::vector<std::uint64_t> seen_;
  std::vector<std::uint32_t> stops_;  // the positions of the boundary commits the table holds; sorted
  std::vector<std::uint32_t> pending_;
  std::uint64_t positions_ = 0;
  OidQueue objects_;
  std::vector<Found> found_;  // the commits found as objects and not yet read: a heap
  std::vector<Oid> parents_;  // the parents of the commit read last
};

}  // namespace

common::Result<HistorySource> HistorySource::of(const Repository& repo) {
  auto reader = repo.object_reader();
  if (!reader) return common::fail(std::move(reader.error()));
  return HistorySource{std::move(*reader), common::os_path(repo.common_dir()), repo.is_shallow()};
}

common::Result<CommitCount> count_commits(HistorySource& source, const Oid& start, std::stop_token stop) {
  const std::vector<Oid> boundary = shallow_boundary(source);
  const std::filesystem::path objects = source.common_dir / "objects";
  // A graph that is absent or malformed leaves the packs and the objects to answer; why it was refused matters
  // to no one here (Git itself only warns), and the count comes out the same.
  if (auto graph = CommitGraph::load(objects); graph && *graph) {
    auto counted = Walk(source.reader, &**graph, nullptr, boundary, stop, source.report_held).run(start);
    if (!counted) return common::fail(std::move(counted.error()));
    if (*counted) return **counted;
  }
  std::optional<PackedCommits> packed;
  if (source.pack_threads > 0) packed = PackedCommits::read(objects, source.pack_threads, stop, source.report_held);
  auto counted = Walk(source.reader, nullptr, packed ? &*packed : nullptr, boundary, std::move(stop),
                      source.report_held)
                     .run(start);
  if (!counted) return common::fail(std::move(counted.error()));
  return **counted;  // without a graph there is nothing to fail on the way
}

common::Result<std::uint64_t> count_reachable_commits(const Repository& repo, const Oid& start) {
  auto source = HistorySource::of(repo);
  if (!source) return common::fail(std::move(source.error()));
  auto counted = count_commits(*source, start);
  if (!counted) return common::fail(std::move(counted.error()));
  return counted->commits;
}

}  // namespace pellum::git
