// The build of one commit's index: a pass over the superproject's tree and one over each submodule's, the
// commit count beside them, then the merge of the postings and the writing of the index files.
//
//   auto builder = std::make_unique<IndexBuilder>(worktree, commit, std::move(scheme), std::move(postings));
//   auto built = build_index(std::move(builder), std::move(repo), worktree, commit, cache_dir, filter, pool);
//   if (!built) return common::fail(std::move(built.error()));     // else built->index.final_dir() holds it
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk_index.h"
#include "error.h"
#include "git/repository.h"

namespace pellum {

class PathFilter;
class ThreadPool;
struct IndexBuilder;

// One pass: the walk on the calling thread while every pool thread runs an index worker. Returns the number
// of entries the filter admitted, or the walk's error. An error that leaves the index incomplete is kept in
// the builder (IndexBuilder::take_failure).
common::Result<std::uint64_t> index_tree_parallel(IndexBuilder& builder, const git::Repository& repo,
                                                  const git::Oid& commit, std::optional<std::string_view> prefix,
                                                  const PathFilter& filter, ThreadPool& pool);

struct BuildResult {
  std::uint64_t admitted;  // entries the filter admitted, over every pass that succeeded
  DiskIndex index;
  std::uint64_t unreadable = 0;               // admitted files whose blob could not be read, over every pass
  std::vector<std::string> unreadable_first;  // the first few of them in path order
};

// Indexes `commit` of the superproject and each declared submodule at the gitlink of HEAD's tree, counts the
// reachable commits (on a thread of its own, beside the passes), merges the postings and writes the index into
// `cache_dir`. The repository is closed once the passes and the count are over: its pack stays open, with the
// Git library's cache of delta bases (up to 16 MiB), as long as any handle on it does, and the merge and the
// writing need none of it.
common::Result<BuildResult> build_index(std::unique_ptr<IndexBuilder> builder, git::Repository repo,
                                        const std::filesystem::path& worktree, const git::Oid& commit,
                                        const std::filesystem::path& cache_dir, const PathFilter& filter,
                                        ThreadPool& pool);

}  // namespace pellum
