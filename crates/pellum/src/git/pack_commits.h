// The commits at the front of a repository's pack files, read straight from the packs by several threads at once,
// for the commit count of a repository without a commit-graph file: each commit's parents as positions in one
// table, as a commit-graph would give them.
//
//   auto packed = git::PackedCommits::read(objects_dir, /*threads=*/8, stop, report_held);
//   if (auto at = packed.position(id); at && packed.known(*at)) packed.parents(*at, positions, others);
//
// Why not through the Git library: it reads one object at a time, taking a dozen locks that every reader of a pack
// shares, and inflates it whole. A history of 80,000 commits took 0.65 s on one thread, and four threads reading
// it through the library were no faster than 1.4 times one. Git writes a pack's commits first (its write order:
// commits newest first, then trees, then blobs), each whole: a commit is seldom stored as a delta. So the commits
// are read here from the pack file itself, a run of neighbours per read, on as many threads as the build has, and
// never through the library's windows.
//
// What is read, and how far it is trusted. A pack's index (pack-*.idx, version 2) lists every object's id,
// sorted, and its offset in the pack; an entry of the pack (pack-*.pack) is a header of a type and a size, then
// for a whole object its zlib stream. Pass 1 streams the offsets and keeps the first of each of 4,096 stretches
// of the pack; the front ends at the first stretch whose first entry is a tree or a blob. Pass 2 streams ids and
// offsets again and keeps the entries of the front (their ids come sorted). Each of them that is a whole commit
// is inflated whole, its zlib checksum and its stated size checked, and its headers read by the rule the walk
// reads an object's with (commit_parents). Anything else (a delta, a tag, a tree in the last stretch, an entry
// that does not inflate or check) stays unknown, and the walk reads it through the library; a pack whose index
// or header does not add up (sizes, fan-out, offsets outside the pack, ids out of order or listed twice, two
// ids at one offset) is left out whole. So the table answers for a commit only with what the library would read
// for it, or not at all, and the count is the same either way. Like the library (whose checking of ids is off),
// it trusts an entry to be the object its index names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "git/repository.h"

namespace pellum::git {

class PackedCommits {
 public:
  // Entries of pack fronts in all, beyond any repository's count of commits; a pack whose front would pass it
  // is left out.
  static constexpr std::uint32_t kMaxEntries = std::uint32_t{1} << 28;

  // The fronts of the packs in `objects_dir`/pack, read on `threads` threads (this one and threads - 1 of their
  // own; fewer when the system has no more to give). Never an error: what cannot be read is left out. Told
  // `report_held` the bytes it holds as they grow (may be empty). Empty once `stop` is requested.
  static PackedCommits read(const std::filesystem::path& objects_dir, std::size_t threads, std::stop_token stop,
                            const std::function<void(std::uint64_t)>& report_held);

  PackedCommits() = default;

  // Entries in all: positions are below this.
  std::uint32_t size() const { return static_cast<std::uint32_t>(parents_.size() / 2); }
  // The position of `id` in the first pack (by name) whose front lists it; nothing when none does.
  std::optional<std::uint32_t> position(const Oid& id) const;
  // Whether the entry at `at` is a commit that was read: its parents are known.
  bool known(std::uint32_t at) const { return parents_[2 * std::size_t{at}] != kUnknown; }
  const Oid& id(std::uint32_t at) const;
  // Appends the parents of the known commit at `at`, in the commit's order as far as the kinds go: those a
  // pack's front lists as positions, the others as ids.
  void parents(std::uint32_t at, std::vector<std::uint32_t>& positions, std::vector<Oid>& others) const;

  // The packs read, and the commits of theirs known.
  std::size_t packs() const { return layers_.size(); }
  std::uint64_t known_commits() const { return known_; }
  // What the table holds.
  std::uint64_t bytes() const;

 private:
  // A parent value of `parents_`, two per position: a position; no parent; the first of a commit that was not
  // read; or, in the first, the mark of a list in `lists_` whose index the second holds. A list is a count and
  // that many references: a position, or kOther with the index of an id in `others_`.
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  static constexpr std::uint32_t kNone = 0xFFFFFFFE;
  static constexpr std::uint32_t kList = 0xFFFFFFFD;
  static constexpr std::uint32_t kOther = 0x80000000;
  static_assert(kMaxEntries <= kOther, "a position must never read as another parent value");

  struct Layer {
    std::vector<Oid> ids;    // the front's entries, sorted
    std::uint32_t base = 0;  // their first position
  };
  class Scan;

  std::vector<Layer> layers_;
  std::vector<std::uint32_t> parents_;
  std::vector<std::uint32_t> lists_;
  std::vector<Oid> others_;
  std::uint64_t known_ = 0;
};

}  // namespace pellum::git
