// Git's commit-graph files, read for the one thing the build asks of the history: the parents of each commit as
// positions in the graph, so that counting the commits reachable from one reads no commit object.
//
//   auto graph = git::CommitGraph::load(objects_dir);   // the single file, else the chain; nothing when absent
//   if (graph && *graph) if (auto at = (*graph)->position(id); at && *at) (*graph)->parents(**at, parents);
//
// Git writes either objects/info/commit-graph or a chain of layers (objects/info/commit-graphs/
// commit-graph-chain naming graph-<hash>.graph files, base first). Each file lists its commits' ids sorted (the
// OIDF fan-out over the OIDL list) and, per commit, its first two parents as positions (CDAT), with the further
// parents of an octopus merge in a list of their own (EDGE); positions count through the layers, base first.
// The files come from outside the program and may be damaged or made up: load() checks every size, offset,
// position and sort order that a walk relies on and refuses the file otherwise, so that a walk over the graph
// can neither read out of bounds, nor go round for ever, nor count a commit twice (an id listed twice could be
// reached at two positions). What the checks cannot see, a parent that is well formed but wrong, Git trusts
// too (it checks the file's digest only in `git commit-graph verify`).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "error.h"
#include "git/repository.h"
#include "os_file.h"

namespace pellum::git {

class CommitGraph {
 public:
  // More commits than any repository has (Linux has about 1.3 million). A file claiming more is refused rather
  // than believed: its parents alone would take 8 bytes a commit of memory.
  static constexpr std::uint32_t kMaxCommits = std::uint32_t{1} << 26;
  // Git merges the layers of a chain as it grows, so real chains are a handful long; a longer chain is used up
  // to here (each layer holds a file open), and the commits of the layers above are read as objects.
  static constexpr std::size_t kMaxLayers = 64;

  // The graph of the object database at `objects_dir`: the single file when there is one (as Git reads it),
  // else the chain. Nothing when neither is there; an error saying what is wrong when the single file or the
  // chain's base layer is malformed. A chain is used up to its first missing or malformed layer, as Git does.
  static common::Result<std::optional<CommitGraph>> load(const std::filesystem::path& objects_dir);

  // Commits over all layers; positions are below this.
  std::uint32_t size() const { return static_cast<std::uint32_t>(parents_.size() / 2); }
  // The files in use: 1 for the single file, up to kMaxLayers for a chain.
  std::size_t layers() const { return layers_.size(); }

  // The commit's position; nothing when the graph does not hold it. An error when a file cannot be read any
  // more.
  common::Result<std::optional<std::uint32_t>> position(const Oid& id) const;

  // Appends the positions of the parents of the commit at `position` (below size()), in the commit's order.
  // Fails once the walk has read more octopus entries than the files hold: in a well-formed graph every merge
  // has a list of its own, read once per walk, so a list shared by many commits (each read in full) would make
  // the walk quadratic.
  common::Status parents(std::uint32_t position, std::vector<std::uint32_t>& out);

  // One file of the graph, kept open for the lookups of ids (the list of ids is read where it lies, not held).
  struct Layer {
    common::File file;
    std::uint64_t ids_offset = 0;  // where OIDL begins
    std::array<std::uint32_t, 256> fanout{};
    std::uint32_t base = 0;   // commits in the layers below: this layer's first position
    std::uint32_t count = 0;  // commits in this layer
  };

 private:
  CommitGraph() = default;

  std::vector<Layer> layers_;
  // Two per commit, by position: CDAT's parent values, checked; an octopus merge's second value holds the flag
  // and the index of its list in `edges_`.
  std::vector<std::uint32_t> parents_;
  // Every layer's EDGE entries, one after the other; each list ends with an entry that has the flag.
  std::vector<std::uint32_t> edges_;
  std::uint64_t edge_reads_left_ = 0;
};

}  // namespace pellum::git
