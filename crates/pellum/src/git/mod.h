// Git access for the index build: every libgit2 call of the program lives behind this header.
//
//   auto repo = git::Repository::open(worktree);            // the superproject, shared by all threads
//   auto reader = repo->object_reader();                     // one per thread
//   auto count = git::count_reachable_commits(*repo, commit);   // from the commit-graph where it can
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "disk_index.h"
#include "error.h"

struct git_repository;
struct git_odb;
struct git_odb_object;

namespace pellum {
class PathFilter;
class ThreadPool;
struct IndexBuilder;
struct TreeEntryTask;
template <class T>
class BoundedChannel;
}  // namespace pellum

namespace pellum::git {

using Oid = std::array<std::uint8_t, 20>;

std::string to_hex(const Oid& id);
// Exactly 40 hexadecimal digits of either case; nothing otherwise.
std::optional<Oid> parse_hex(std::string_view text);

enum class ObjectKind { kCommit, kTree, kBlob, kTag, kOther };

// The object id of the empty tree, answered without a lookup.
extern const Oid kEmptyTreeId;
// The object id of the empty blob.
extern const Oid kEmptyBlobId;

// One thread's view of a repository's object database. Not to be shared between threads.
class ObjectReader {
 public:
  ObjectReader(ObjectReader&&) noexcept;
  ObjectReader& operator=(ObjectReader&&) noexcept;
  ~ObjectReader();

  struct Header {
    ObjectKind kind;
    std::uint64_t size;
  };
  // The object's kind and stored size; nothing when the database does not hold it or cannot read it.
  std::optional<Header> read_header(const Oid& id);

  // Reads a whole object; its bytes stay valid until the next read or release on this reader.
  common::Result<ObjectKind> read(const Oid& id);
  std::span<const std::uint8_t> data() const;
  // Frees the object read last; data() is empty until the next read.
  void release();

 private:
  friend class Repository;
  ObjectReader(git_repository* repo, git_odb* odb);
  git_repository* repo_ = nullptr;  // owned: a handle of this thread's own
  git_odb* odb_ = nullptr;
  git_odb_object* object_ = nullptr;
};

// A repository opened at a directory. The handle itself is only used from the thread that opened it;
// other threads take readers of their own with object_reader().
class Repository {
 public:
  // Opens the repository at `dir` (a worktree, following a ".git" file, or a Git directory) without
  // searching the parents.
  static common::Result<Repository> open(const std::filesystem::path& dir);
  // Opens the first repository found at `start` or one of its parents. A repository that Git refuses (one
  // owned by another user, say) is reported with Git's reason, not as none found.
  static common::Result<Repository> discover(const std::filesystem::path& start);

  Repository(Repository&&) noexcept;
  Repository& operator=(Repository&&) noexcept;
  ~Repository();

  // HEAD followed through symbolic references and peeled down to a commit.
  common::Result<Oid> resolve_head() const;
  // The Git directory shared by every linked worktree of the repository.
  std::string common_dir() const;
  // The repository's own Git directory.
  std::string git_dir() const;
  bool is_shallow() const;

  common::Result<ObjectReader> object_reader() const;
  // Another handle on the same Git directory, for another thread; what it reads and caches is its own.
  common::Result<Repository> open_again() const;

  // The bytes of the ".gitmodules" file: from the worktree, else the Git index, else HEAD's tree.
  // Nothing when none of them has one. As Git does, the worktree's file is read only when it is a regular
  // file (not a link), and only up to kMaxGitmodulesSize; one that exists but cannot be read so is an error,
  // never a reason to look elsewhere.
  common::Result<std::optional<std::string>> read_gitmodules(const std::filesystem::path& worktree) const;

  // The id of the gitlink at `path` in HEAD's tree; nothing when there is no entry there or it is no gitlink.
  common::Result<std::optional<Oid>> head_gitlink(const std::string& path) const;

 private:
  explicit Repository(git_repository* repo) : repo_(repo) {}
  git_repository* repo_ = nullptr;
};

// The most of pack files the Git library keeps mapped at once, for every repository of the process (never
// less than 16 MiB). Pages read through a mapping stay resident as long as it is, so this much of a build's
// memory goes to the packs; a pack that does not fit is mapped window by window again and again.
void set_mapped_pack_limit(std::uint64_t bytes);

// A commit's tree id, read from the commit's bytes.
common::Result<Oid> commit_tree(std::span<const std::uint8_t> commit);

// One entry of a tree object, in stored order.
struct TreeEntry {
  std::uint32_t mode;
  std::string_view name;
  Oid id;
  bool is_tree() const { return (mode & 0xF000) == 0x4000; }
  bool is_gitlink() const { return (mode & 0xF000) == 0xE000; }
};

// Decodes the entries of a tree's bytes one at a time.
class TreeEntries {
 public:
  explicit TreeEntries(std::span<const std::uint8_t> tree) : rest_(tree) {}
  // The next entry, nothing at the end, or an error when the bytes do not decode.
  common::Result<std::optional<TreeEntry>> next();

 private:
  std::span<const std::uint8_t> rest_;
};

struct CommitCount {
  std::uint64_t commits = 0;       // reachable from the start, itself included, each once
  std::uint64_t from_objects = 0;  // of which the walk took from objects, not from the commit-graph
};

// What counting the history reads, gathered by the thread that owns the repository handle, so that the count
// itself opens nothing through the Git library and may run on a thread of its own.
struct HistorySource {
  static common::Result<HistorySource> of(const Repository& repo);

  ObjectReader reader;               // a handle of its own
  std::filesystem::path common_dir;  // where "shallow" and the object database's commit-graph files are
  bool shallow = false;
  // Told the bytes the walk holds as they grow, and 0 once it is over; may be empty.
  std::function<void(std::uint64_t)> report_held;
};

// The number of commits reachable from `start`, itself included, each once. A commit that cannot be read
// counts as one; the parents of a shallow clone's boundary commits are not walked. The repository's
// commit-graph answers for the commits it holds when it is sound; the count is the same either way.
// An error when `start` is not a commit that can be read (and the graph does not hold it), or once `stop` is
// requested.
common::Result<CommitCount> count_commits(HistorySource& source, const Oid& start, std::stop_token stop = {});
common::Result<std::uint64_t> count_reachable_commits(const Repository& repo, const Oid& start);

// Far more than any real list of submodules (a hundred thousand declarations); a larger ".gitmodules" is
// refused rather than read into memory.
inline constexpr std::uint64_t kMaxGitmodulesSize = 16 * 1024 * 1024;

// A submodule as ".gitmodules" declares it.
struct SubmoduleDeclaration {
  std::string name;
  std::optional<std::string> path;  // nothing when the section has no "path" key
};

// The submodules a ".gitmodules" text declares, as Git reads them: each name of a "submodule" section once, in
// the order of its first key (a section without keys declares nothing); the last "path" given for a name wins.
common::Result<std::vector<SubmoduleDeclaration>> parse_gitmodules(std::string_view text);

// The file-name rules a submodule path is read by: those of the system the program runs on.
enum class PathSystem { kPosix, kWindows };

// A submodule path from ".gitmodules" chooses a directory to open: only a relative path that stays inside the
// worktree is accepted. Its separator is '/' alone, as Git writes it. Under kPosix a backslash or a colon is a
// character of a name, as Git on Linux checks it out. Under kWindows a path holding either is refused, as Git
// for Windows refuses it: a backslash would be taken as a separator and open some other directory, and a colon
// makes a drive ("C:" at the start, or "x/C:y" joined onto the worktree) or names a stream of a file.
bool is_safe_submodule_path(std::string_view path, PathSystem system);

// ---- The build

// Walks the tree of `commit` breadth-first and sends one task per non-tree entry, in stored order within a
// tree, all entries of a tree before those of its subtrees. Every path is sent once, for the same entry in
// every run: of the entries of a tree that share a name (a tree that Git's fsck refuses) the first wins, and so
// does the first entry to reach a path through a stored name that holds '/'; the workers would otherwise take
// whichever came first to the document table. Ends with the reader's error when the commit or a tree cannot be
// read or decoded; the tasks sent before stay sent.
common::Status walk_tree(ObjectReader& reader, const Oid& commit, BoundedChannel<TreeEntryTask>& channel);

// One pass: the walk on the calling thread while every pool thread runs an index worker. Returns the number
// of entries the filter admitted, or the walk's error. An error that leaves the index incomplete is kept in
// the builder (IndexBuilder::take_failure).
common::Result<std::uint64_t> index_tree_parallel(IndexBuilder& builder, const Repository& repo, const Oid& commit,
                                                  std::optional<std::string_view> prefix, const PathFilter& filter,
                                                  ThreadPool& pool);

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
common::Result<BuildResult> build_index(std::unique_ptr<IndexBuilder> builder, Repository repo,
                                        const std::filesystem::path& worktree, const Oid& commit,
                                        const std::filesystem::path& cache_dir, const PathFilter& filter,
                                        ThreadPool& pool);

}  // namespace pellum::git
