// The state one build shares between its passes and worker threads, and the worker that turns the
// entries of a tree walk into documents and postings.
//
//   IndexBuilder builder(worktree, commit, std::make_unique<SparseFreqScheme>(), std::move(index));
//   pool.start([&](std::size_t) { run_index_worker(channel, repo, prefix, filter, admitted, builder); });
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "git/repository.h"
#include "held_memory.h"
#include "pool.h"

namespace pellum {

class NgramScheme;
class PathFilter;
class SpillableIndex;

// One non-tree entry of a walked tree: its path (the stored name bytes joined with '/') and object id.
struct TreeEntryTask {
  std::string path;
  git::Oid id;
  // A submodule's commit, which lives in the submodule's repository: not finding it is no fault.
  bool gitlink = false;
};

// Documents an index worker rejects, with the reason why.
inline constexpr std::uint64_t kMaxBlobBytes = 2 * 1024 * 1024;  // larger blobs are rarely source text
inline constexpr std::uint64_t kMaxAverageLineBytes = 1024;     // longer lines mean generated or minified data
// A document id is 32 bits wide.
inline constexpr std::uint64_t kMaxDocuments = std::uint64_t{1} << 32;

// The admitted paths in document-id order. Only the first of equal paths becomes a document: a second copy
// would take an id whose path the index could never tell apart from the first.
//
// A path is kept as its directory's number and its name, one record after the other in chunks that never
// move, each directory once; an open-addressing table of pointers to the records finds a path again. A large
// tree has a hundred thousand paths or more, alive for the whole build, most of whose bytes are directories
// the paths share: a string of its own per path, a node per path in a hash set and the set's buckets came to
// about five times what the names and directory numbers take, memory the postings map then lacked under a
// low limit.
class DocumentTable {
 public:
  // The new document's id, nothing when the path is already a document, or an error when the id space is full
  // or the path too long to keep.
  common::Result<std::optional<std::uint32_t>> add(std::string_view path);
  // The paths in id order; the table is left empty.
  std::vector<std::string> take_paths();
  std::size_t size() const;
  // Tells `held` (or nothing, when null) what the table takes from now on.
  void report_to(HeldMemory* held);

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    std::size_t capacity = 0;
  };
  // A record: the directory's number and the name's length, 4 bytes each, then the name.
  struct Record {
    std::uint32_t dir;
    std::string_view name;
  };
  static Record read_record(const char* record);
  static std::size_t slot_hash(std::uint32_t dir, std::string_view name);
  const char* append_record(std::uint32_t dir, std::string_view name);
  // Doubles the slots, so that they stay at most half full.
  void grow_slots();

  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  // A record per taken slot, null when free; a power of two in size.
  std::vector<const char*> slots_;
  std::uint64_t count_ = 0;
  // Every directory part (up to and with the last separator; empty for a path without one) by its number.
  // A deque keeps the strings in place for the map's views.
  std::deque<std::string> dirs_;
  std::unordered_map<std::string_view, std::uint32_t> dir_numbers_;
  // What the chunks, the slots and the directories take, told to the build's held memory as it grows.
  std::uint64_t bytes_ = 0;
  std::optional<HeldMemory::Share> held_;
};

// The admitted files whose blob could not be read: missing from a partial clone, or a damaged pack or loose
// object. The index lacks them without anything else to show for it, so the build counts them and keeps the
// first few paths (in byte order, the same in every run) for a warning.
class UnreadableFiles {
 public:
  static constexpr std::size_t kShown = 3;

  void add(std::string_view path);
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // Up to kShown of the paths, the least in byte order.
  std::vector<std::string> first() const;

 private:
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> first_;  // sorted
};

// The warning for `count` unreadable files of which `first` are named (each quoted as a JSON string, so that a
// comma or a control character in a name cannot mislead), with its line feed; empty when `count` is 0.
std::string unreadable_files_warning(std::uint64_t count, const std::vector<std::string>& first);

struct IndexBuilder {
  IndexBuilder(std::string worktree, git::Oid commit_id, std::unique_ptr<NgramScheme> scheme,
               std::unique_ptr<SpillableIndex> postings);
  ~IndexBuilder();

  // Remembers the first error that makes the index incomplete (a failed spill, the id space exhausted);
  // the build ends with it once the pass is over.
  void fail(common::Error error);
  std::optional<common::Error> take_failure();
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  DocumentTable documents;
  UnreadableFiles unreadable;
  std::string worktree;
  git::Oid commit_id;
  std::unique_ptr<NgramScheme> scheme;
  std::unique_ptr<SpillableIndex> postings;

 private:
  std::mutex failure_mutex_;
  std::optional<common::Error> failure_;
  std::atomic<bool> failed_{false};
};

// Splits `content` into lines the way the index counts them: cut after every LF; a CR is dropped only
// before a removed LF; a last piece without LF is a line unless it is empty. Calls `line` for each.
template <class F>
void for_each_line(std::string_view content, F&& line) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      line(content.substr(start));
      return;
    }
    std::size_t stop = end;
    if (stop > start && content[stop - 1] == '\r') --stop;
    line(content.substr(start, stop - start));
    start = end + 1;
  }
}

// The document path of an entry: in a submodule pass the submodule's path, a backslash, and the entry's
// path. A backslash on every platform, so that an index names its documents alike wherever it was built.
std::string document_path(std::string_view prefix, std::string_view entry_path);

// Sorts ascending and drops repeats; `scratch` is reused between calls.
void sort_unique(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& scratch);

// Takes entries from the channel until it is closed and empty, adding a document for every entry that the
// filter admits and that holds indexable text. Counts every admitted entry in `admitted`.
void run_index_worker(BoundedChannel<TreeEntryTask>& channel, const git::Repository& repo,
                      std::optional<std::string_view> prefix, const PathFilter& filter,
                      std::atomic<std::uint64_t>& admitted, IndexBuilder& builder);

}  // namespace pellum
