// The commits reachable from one, the history's share of an index build (metadata.json's git_revision),
// counted from the repository's commit-graph where it can and from commit objects elsewhere.
//
//   auto source = git::HistorySource::of(repo);                  // on the thread that owns `repo`
//   auto counted = git::count_commits(*source, commit, stop);    // on any thread
//   auto count = git::count_reachable_commits(repo, commit);     // both at once
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "error.h"
#include "git/repository.h"

namespace pellum::git {

struct CommitCount {
  std::uint64_t commits = 0;       // reachable from the start, itself included, each once
  std::uint64_t from_graph = 0;    // of which the walk took from the commit-graph,
  std::uint64_t from_packs = 0;    // read from the packs' fronts (git/pack_commits.h),
  std::uint64_t from_objects = 0;  // and read as objects through the Git library
};

// What counting the history reads, gathered by the thread that owns the repository handle, so that the count
// itself opens nothing through the Git library and may run on a thread of its own.
struct HistorySource {
  static common::Result<HistorySource> of(const Repository& repo);

  ObjectReader reader;               // a handle of its own
  std::filesystem::path common_dir;  // where "shallow" and the object database's commit-graph files are
  bool shallow = false;
  // Threads that read the commits of the packs' fronts when there is no commit-graph, this one among them (0:
  // none; every commit is read through the library).
  std::size_t pack_threads = 1;
  // Told the bytes the walk holds as they grow, and 0 once it is over; may be empty.
  std::function<void(std::uint64_t)> report_held;
};

// The number of commits reachable from `start`, itself included, each once. A commit that cannot be read
// counts as one; the parents of a shallow clone's boundary commits are not walked. The repository's
// commit-graph answers for the commits it holds when it is sound, else the packs' fronts for those they hold;
// the count is the same either way.
// An error when `start` is not a commit that can be read (and the graph does not hold it), or once `stop` is
// requested.
common::Result<CommitCount> count_commits(HistorySource& source, const Oid& start, std::stop_token stop = {});
common::Result<std::uint64_t> count_reachable_commits(const Repository& repo, const Oid& start);

}  // namespace pellum::git
