// Git access for the index build: every libgit2 call of the program lives behind this header. It reads Git and
// nothing else; what a build makes of the entries it reads is the index build's (index_build.h).
//
//   auto repo = git::Repository::open(worktree);            // the superproject, shared by all threads
//   auto reader = repo->object_reader();                     // one per thread
//   git::walk_tree(*reader, commit, [&](const std::string& path, const git::TreeEntry& entry) { ... });
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct git_repository;
struct git_odb;
struct git_odb_object;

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
  // The bytes of the repository's pack indexes (objects/pack/*.idx; 28 bytes and more an object). The library
  // maps each one whole, and the lookups of a pass touch nearly every page of its ids and offsets: that much
  // stays resident while a handle on the repository is open.
  std::uint64_t pack_index_bytes() const;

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

// Appends the parents that a commit's bytes name to `parents` and returns its committer time (0 when it has
// none). The parents are the "parent" lines that follow the first line, as Git reads them; one that is not 40
// hexadecimal digits is passed over.
std::uint64_t commit_parents(std::span<const std::uint8_t> commit, std::vector<Oid>& parents);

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

// Called for every path the walk finds: the path (the stored names joined with '/') and the entry it holds.
using TreeVisitor = std::function<void(const std::string& path, const TreeEntry& entry)>;

// Walks the tree of `commit` breadth-first and calls `visit` for every non-tree entry, in stored order within a
// tree, all entries of a tree before those of its subtrees. Every path is visited once, for the same entry in
// every run: of the entries of a tree that share a name (a tree that Git's fsck refuses) the first wins, and so
// does the first entry to reach a path through a stored name that holds '/'; the index build's workers would
// otherwise take whichever came first to the document table. Ends with the reader's error when the commit or a
// tree cannot be read or decoded; the entries visited before stay visited.
common::Status walk_tree(ObjectReader& reader, const Oid& commit, const TreeVisitor& visit);

// Far more than any real list of submodules (a hundred thousand declarations); a larger ".gitmodules" is
// refused rather than read into memory.
inline constexpr std::uint64_t kMaxGitmodulesSize = 16 * 1024 * 1024;

}  // namespace pellum::git
