// The tree walk and the build driver of one index build.
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <set>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "git/mod.h"
#include "held_memory.h"
#include "index_builder.h"
#include "ngrams.h"
#include "os_file.h"
#include "os_path.h"
#include "pool.h"
#include "postings_merge.h"
#include "serialization.h"
#include "spillable_index.h"
#include "utf8.h"

namespace pellum::git {
namespace {

// The channel between the walk and the workers bounds the paths in flight.
constexpr std::size_t kChannelSlots = 256;

// Submodule paths name directories of this system.
#ifdef _WIN32
constexpr PathSystem kHostPathSystem = PathSystem::kWindows;
#else
constexpr PathSystem kHostPathSystem = PathSystem::kPosix;
#endif

// Reads `id` and checks its kind; the reader's message when it cannot be read.
common::Status read_as(ObjectReader& reader, const Oid& id, ObjectKind want, std::string_view what) {
  if (want == ObjectKind::kTree && id == kEmptyTreeId) return {};
  auto kind = reader.read(id);
  if (!kind) return common::fail(std::move(kind.error()));
  if (*kind != want) return common::fail("object " + to_hex(id) + " is not a " + std::string(what));
  return {};
}

// Whether a name of the tree's entries appears twice; `sorted` is scratch space reused from tree to tree.
bool has_repeated_name(std::span<const std::uint8_t> tree, std::vector<std::string_view>& sorted) {
  sorted.clear();
  TreeEntries entries(tree);
  // The entries up to one that does not decode: those are the ones the walk sends.
  for (auto entry = entries.next(); entry && *entry; entry = entries.next()) sorted.push_back((*entry)->name);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

common::Status walk_tree(ObjectReader& reader, const Oid& commit, BoundedChannel<TreeEntryTask>& channel) {
  if (auto read = read_as(reader, commit, ObjectKind::kCommit, "commit"); !read) return read;
  auto root = commit_tree(reader.data());
  if (!root) return common::fail(std::move(root.error()));

  struct Pending {
    Oid id;
    std::string path;
    bool below_slashed_name;  // the path holds a stored name with '/' in it
  };
  std::deque<Pending> queue{{*root, std::string(), false}};
  std::string path;
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  // The paths sent for entries at or below a stored name that holds '/': such a path has more components than
  // its tree's depth, so it is sent before the ordinary entry that may reach it one level further down.
  std::unordered_set<std::string> slashed_paths;
  while (!queue.empty()) {
    Pending tree = std::move(queue.front());
    queue.pop_front();
    if (auto read = read_as(reader, tree.id, ObjectKind::kTree, "tree"); !read) return read;
    if (tree.id == kEmptyTreeId) continue;

    path = std::move(tree.path);
    const std::size_t base = path.size();
    // Names in a tree are sorted and distinct unless the tree was written around Git's checks.
    const bool repeats = has_repeated_name(reader.data(), names);
    seen.clear();
    TreeEntries entries(reader.data());
    while (true) {
      auto entry = entries.next();
      if (!entry) return common::fail(std::move(entry.error()));
      if (!*entry) break;
      const TreeEntry& e = **entry;
      if (repeats && !seen.insert(e.name).second) continue;
      // Cut back to the saved length rather than at the last '/': a stored name may itself hold '/'.
      path.resize(base);
      if (!path.empty()) path += '/';
      path += e.name;
      const bool slashed = tree.below_slashed_name || e.name.find('/') != std::string_view::npos;
      if (e.is_tree()) {
        queue.push_back({e.id, path, slashed});
        continue;
      }
      if (slashed) {
        if (!slashed_paths.insert(path).second) continue;
      } else if (!slashed_paths.empty() && slashed_paths.contains(path)) {
        continue;
      }
      channel.send(TreeEntryTask{path, e.id, e.is_gitlink()});
    }
    path.resize(base);
  }
  return {};
}

common::Result<std::uint64_t> index_tree_parallel(IndexBuilder& builder, const Repository& repo, const Oid& commit,
                                                  std::optional<std::string_view> prefix, const PathFilter& filter,
                                                  ThreadPool& pool) {
  BoundedChannel<TreeEntryTask> channel(kChannelSlots);
  std::atomic<std::uint64_t> admitted{0};
  const std::optional<std::string> prefix_copy(prefix);
  const std::optional<std::string_view> prefix_view(prefix_copy);

  auto reader = repo.object_reader();
  if (!reader) return common::fail(std::move(reader.error()));

  // The walk runs here while the pool's threads consume, so a pass completes with any pool size.
  pool.start([&](std::size_t) { run_index_worker(channel, repo, prefix_view, filter, admitted, builder); });
  common::Status walked;
  try {
    walked = walk_tree(*reader, commit, channel);
  } catch (...) {
    // The workers borrow this frame's channel and counter: they must be done before it unwinds.
    channel.close();
    pool.wait();
    throw;
  }
  channel.close();
  pool.wait();
  if (!walked) return common::fail(std::move(walked.error()));
  return admitted.load();
}

namespace {

struct SubmoduleEntry {
  std::string path;
  Oid gitlink;
};

common::Result<std::vector<SubmoduleEntry>> submodule_list(const Repository& repo,
                                                           const std::filesystem::path& worktree) {
  auto text = repo.read_gitmodules(worktree);
  if (!text) return common::fail(std::move(text.error()));
  if (!*text) return std::vector<SubmoduleEntry>{};
  auto declared = parse_gitmodules(**text);
  if (!declared) return common::fail(std::move(declared.error()));

  std::vector<SubmoduleEntry> out;
  std::set<std::string> paths;
  for (const auto& declaration : *declared) {
    if (!declaration.path || !common::is_valid_utf8(*declaration.path)) continue;
    // The path chooses a directory to open: keep it inside the worktree, and open each directory once.
    if (!is_safe_submodule_path(*declaration.path, kHostPathSystem) || paths.contains(*declaration.path)) continue;
    auto gitlink = repo.head_gitlink(*declaration.path);
    if (!gitlink || !*gitlink) continue;
    paths.insert(*declaration.path);
    out.push_back({*declaration.path, **gitlink});
  }
  return out;
}

// The submodule's directory: the worktree as the system gave it, joined with the names of the declared path.
// Nothing when a name on the way is a link, no directory, or cannot be looked at: Git refuses to follow a link
// there, which may lead out of the worktree, and so does the build, looking at each name without following it.
std::optional<std::filesystem::path> submodule_dir(const std::filesystem::path& worktree, std::string_view relative) {
  std::filesystem::path dir = worktree;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (end > start) {
      const std::filesystem::path name = common::os_path(relative.substr(start, end - start));
      // A name the system reads as a root or a drive would replace the worktree rather than go below it.
      if (name.has_root_path()) return std::nullopt;
      dir /= name;
      const auto type = common::entry_type(dir);
      if (!type || *type != common::EntryType::kDirectory) return std::nullopt;
    }
    start = end + 1;
  }
  return dir;
}

// The list read on a handle of its own, closed as soon as the list is read: the library keeps the index it
// read with the handle that read it.
common::Result<std::vector<SubmoduleEntry>> submodule_list_closing(Repository handle,
                                                                   const std::filesystem::path& worktree) {
  return submodule_list(handle, worktree);
}

// The commits reachable from the indexed commit, counted on a thread of its own from before the first pass
// until the driver asks for the number, since nothing in it depends on the passes: after them it was one
// thread at work while the pool waited, near a second for a history of 75,000 commits. It reads through a
// reader of its own, made here on the driver's thread (the Git library opens repositories on the thread that
// asks), and its memory is its walk's alone (see commit_count.cpp). When no reader can be made, the count
// runs on the driver's thread when asked, as it did before.
class BackgroundCount {
 public:
  BackgroundCount(const Repository& repo, const Oid& commit, HeldMemory& held) : held_(held) {
    auto source = HistorySource::of(repo);
    if (!source) return;
    // Its ids count against the build's memory limit, as the map's postings do.
    source->report_held = [this](std::uint64_t bytes) { held_.set(bytes); };
    thread_ = std::jthread([this, commit, source = std::move(*source)](std::stop_token stop) mutable {
      try {
        counted_ = count_commits(source, commit, stop);
      } catch (...) {
        failure_ = std::current_exception();  // thrown again on the driver's thread, as if counted there
      }
    });
  }
  BackgroundCount(const BackgroundCount&) = delete;
  BackgroundCount& operator=(const BackgroundCount&) = delete;

  common::Result<std::uint64_t> take(const Repository& repo, const Oid& commit) {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (!counted_) return count_reachable_commits(repo, commit);
    if (!*counted_) return common::fail(std::move(counted_->error()));
    return (*counted_)->commits;
  }

 private:
  std::optional<common::Result<CommitCount>> counted_;
  std::exception_ptr failure_;
  HeldMemory::Share held_;
  // Last, so that a build that ends early stops and joins the count before the fields it writes go.
  std::jthread thread_;
};

// Whether the Git index, read whole, takes at most a sixteenth of `limit_bytes`: the library holds about
// three times its file's size. No index file is no index to read.
bool index_is_small(const Repository& repo, std::uint64_t limit_bytes) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(common::os_path(repo.git_dir()) / "index", error);
  return error || size <= limit_bytes / 16 / 3;
}

}  // namespace

common::Result<BuildResult> build_index(std::unique_ptr<IndexBuilder> builder, Repository repo,
                                        const std::filesystem::path& worktree, const Oid& commit,
                                        const std::filesystem::path& cache_dir, const PathFilter& filter,
                                        ThreadPool& pool) {
  BackgroundCount counting(repo, commit, builder->postings->held_beside());
  // A worktree without ".gitmodules" sends the list of submodules to the Git index, which the library reads
  // whole: a quarter of a second and some 36 MiB for a tree of 116k files, on one thread. It is read on a
  // handle of its own, which takes the index with it when it closes: beside the first pass when that memory
  // is small against the limit, and otherwise before the pass, while the map is still empty. After the pass
  // it came on top of the last map, whatever that held, and set the build's peak. Its outcome counts only
  // after the pass, as if read then.
  std::optional<common::Result<std::vector<SubmoduleEntry>>> submodules;
  std::future<common::Result<std::vector<SubmoduleEntry>>> beside_pass;
  if (auto own = repo.open_again()) {
    if (index_is_small(repo, builder->postings->limit_bytes())) {
      beside_pass = std::async(std::launch::async, [handle = std::move(*own), &worktree]() mutable {
        return submodule_list_closing(std::move(handle), worktree);
      });
    } else {
      submodules = submodule_list_closing(std::move(*own), worktree);
#ifdef __GLIBC__
      // The allocator keeps what the index freed (the process trims nothing itself, see main), and it stayed
      // resident beside the map all through the pass. Read on this thread, it is at the top of the main heap,
      // which a trim gives back whole (a thread's own heap keeps its top).
      malloc_trim(0);
#endif
    }
  }
  auto total = index_tree_parallel(*builder, repo, commit, std::nullopt, filter, pool);
  if (!total) return common::fail(std::move(total.error()));
  if (auto failure = builder->take_failure()) return common::fail(std::move(*failure));

  if (beside_pass.valid()) submodules = beside_pass.get();
  if (!submodules) submodules = submodule_list(repo, worktree);
  if (!*submodules) return common::fail(std::move(submodules->error()));
  for (const auto& submodule : **submodules) {
    const auto dir = submodule_dir(worktree, submodule.path);
    if (!dir) continue;
    auto sub_repo = Repository::open(*dir);
    if (!sub_repo) continue;
    auto count = index_tree_parallel(*builder, *sub_repo, submodule.gitlink, submodule.path, filter, pool);
    // A submodule whose walk fails is left out of the count; what it added stays. An incomplete index is
    // never written, whichever pass found out.
    if (auto failure = builder->take_failure()) return common::fail(std::move(*failure));
    if (count) *total += *count;
  }

  auto git_revision = counting.take(repo, commit);
  if (!git_revision) return common::fail(std::move(git_revision.error()));

  // Read no more: closed here, the pack's caches in the Git library go before the merge allocates.
  { const Repository closed = std::move(repo); }
#ifdef __GLIBC__
  // The allocator keeps every page the passes freed (the process trims nothing itself, see main), some 50 MiB
  // at a limit of 64 MiB; the merge and the writing then allocate anew around them, and the peak came at the
  // end of the build. Handed back once here, they cost one call rather than the time a trim after every spill
  // would. Only the spilled maps leave such pages behind: with none, the map is still whole and the trim only
  // walks the heap on one thread while the pool waits (a tenth of a build that never spilled).
  if (builder->postings->segments_started() > 0) malloc_trim(0);
#endif
  const std::string scheme_name(builder->scheme->name());
  std::vector<std::string> documents = builder->documents.take_paths();
  auto merged = MergedPostingsIter::create(std::move(*builder->postings), &pool);
  if (!merged) return common::fail(std::move(merged.error()).context("failed to finalize index"));

  auto written = write_disk_index(cache_dir, builder->commit_id, *git_revision, std::move(documents),
                                  std::move(*merged), scheme_name, {}, &pool);
  if (!written) return common::fail(std::move(written.error()).context("failed to serialize index"));
  return BuildResult{*total, std::move(*written), builder->unreadable.count(), builder->unreadable.first()};
}

}  // namespace pellum::git
