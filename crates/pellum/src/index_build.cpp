// One index build, from a commit to its index files. The calling thread walks the commit's tree
// (git::walk_tree) and sends the path of every file into a bounded channel. The pool's threads take the paths
// from it (index_builder.h), keep those the filter admits, read each one's blob and, when it is text of a sane
// size, cut it into n-grams (ngrams.h) whose hashes go, under the document's id, into one postings map
// (spillable_index.h). When the map reaches the memory limit it is written out as a sorted segment file, a
// spill, and the pass goes on with an empty map. After the pass over the superproject comes one over each of
// its submodules (git/submodules.h). Then the spills and what is left in memory are merged key by key
// (postings_merge.h) into the index files, postings.bin and index.bin with the archived document paths, and
// metadata.json, all written in a staging directory that is renamed into place (index_writer.h). Beside all of
// this, from before the first pass, a thread of its own counts the commits reachable from the indexed commit
// (git/commit_count.h): the count is metadata.json's git_revision.
#include "index_build.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <atomic>
#include <exception>
#include <future>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "git/commit_count.h"
#include "git/submodules.h"
#include "held_memory.h"
#include "index_builder.h"
#include "index_writer.h"
#include "ngrams.h"
#include "os_path.h"
#include "pool.h"
#include "postings_merge.h"
#include "scarce_resources.h"
#include "spillable_index.h"

namespace pellum {
namespace {

// The channel between the walk and the workers bounds the paths in flight.
constexpr std::size_t kChannelSlots = 256;

}  // namespace

common::Result<std::uint64_t> index_tree_parallel(IndexBuilder& builder, const git::Repository& repo,
                                                  const git::Oid& commit, std::optional<std::string_view> prefix,
                                                  const PathFilter& filter, ThreadPool& pool) {
  BoundedChannel<TreeEntryTask> channel(kChannelSlots);
  std::atomic<std::uint64_t> admitted{0};
  const std::optional<std::string> prefix_copy(prefix);
  const std::optional<std::string_view> prefix_view(prefix_copy);

  auto reader = repo.object_reader();
  if (!reader) return common::fail(std::move(reader.error()));

  // The walk runs here while the pool's threads consume, so a pass completes with any pool size.
  pool.start([&](std::size_t) {
    try {
      run_index_worker(channel, repo, prefix_view, filter, admitted, builder);
    } catch (...) {
      // A worker that throws (no thread for a spill's sorting, no memory) takes no more paths, and once every
      // worker had, the walk waited for room in the channel for ever: the channel is closed, the walk's
      // further paths are dropped, the other workers finish what is in it, and the pool hands the exception on.
      channel.close();
      throw;
    }
  });
  common::Status walked;
  try {
    walked = git::walk_tree(*reader, commit, [&channel](const std::string& path, const git::TreeEntry& entry) {
      channel.send(TreeEntryTask{path, entry.id, entry.is_gitlink()});
    });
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

// The list read on a handle of its own, closed as soon as the list is read: the library keeps the index it
// read with the handle that read it.
common::Result<std::vector<git::SubmoduleEntry>> submodule_list_closing(git::Repository handle,
                                                                        const std::filesystem::path& worktree) {
  return git::submodule_list(handle, worktree);
}

// The commits reachable from the indexed commit, counted on a thread of its own from before the first pass
// until the driver asks for the number, since nothing in it depends on the passes: after them it was one
// thread at work while the pool waited, near a second for a history of 75,000 commits. It reads through a
// reader of its own, made here on the driver's thread (the Git library opens repositories on the thread that
// asks), and its memory is its walk's alone (see commit_count.cpp). When no reader can be made, the count
// runs on the driver's thread when asked, as it did before.
class BackgroundCount {
 public:
  BackgroundCount(const git::Repository& repo, const git::Oid& commit, std::size_t threads, HeldMemory& held)
      : held_(held) {
    auto source = git::HistorySource::of(repo);
    if (!source) return;
    source->pack_threads = threads;
    // Its ids count against the build's memory limit, as the map's postings do.
    source->report_held = [this](std::uint64_t bytes) { held_.set(bytes); };
    thread_ = start_thread(
        "the commit count's thread", [this, commit, source = std::move(*source)](std::stop_token stop) mutable {
          try {
            counted_ = git::count_commits(source, commit, stop);
          } catch (...) {
            failure_ = std::current_exception();  // thrown again on the driver's thread, as if counted there
          }
        });
  }
  BackgroundCount(const BackgroundCount&) = delete;
  BackgroundCount& operator=(const BackgroundCount&) = delete;

  common::Result<std::uint64_t> take(const git::Repository& repo, const git::Oid& commit) {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (!counted_) return git::count_reachable_commits(repo, commit);
    if (!*counted_) return common::fail(std::move(counted_->error()));
    return (*counted_)->commits;
  }

 private:
  std::optional<common::Result<git::CommitCount>> counted_;
  std::exception_ptr failure_;
  HeldMemory::Share held_;
  // Last, so that a build that ends early stops and joins the count before the fields it writes go.
  std::jthread thread_;
};

// Whether the Git index, read whole, takes at most a sixteenth of `limit_bytes`: the library holds about
// three times its file's size. No index file is no index to read.
bool index_is_small(const git::Repository& repo, std::uint64_t limit_bytes) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(common::os_path(repo.git_dir()) / "index", error);
  return error || size <= limit_bytes / 16 / 3;
}

}  // namespace

common::Result<BuildResult> build_index(std::unique_ptr<IndexBuilder> builder, git::Repository repo,
                                        const std::filesystem::path& worktree, const git::Oid& commit,
                                        const std::filesystem::path& cache_dir, const PathFilter& filter,
                                        ThreadPool& pool) {
  // The superproject's pack indexes count against the limit while it is open, as the postings do: at a low
  // limit an index of 24 MB was a fifth of the peak, beside a full map.
  HeldMemory::Share pack_indexes(builder->postings->held_beside());
  pack_indexes.set(repo.pack_index_bytes());
  BackgroundCount counting(repo, commit, pool.size(), builder->postings->held_beside());
  // A worktree without ".gitmodules" sends the list of submodules to the Git index, which the library reads
  // whole: a quarter of a second and some 36 MiB for a tree of 116k files, on one thread. It is read on a
  // handle of its own, which takes the index with it when it closes: beside the first pass when that memory
  // is small against the limit, and otherwise before the pass, while the map is still empty. After the pass
  // it came on top of the last map, whatever that held, and set the build's peak. Its outcome counts only
  // after the pass, as if read then.
  std::optional<common::Result<std::vector<git::SubmoduleEntry>>> submodules;
  std::future<common::Result<std::vector<git::SubmoduleEntry>>> beside_pass;
  if (auto own = repo.open_again()) {
    if (index_is_small(repo, builder->postings->limit_bytes())) {
      beside_pass = run_beside("the submodule list's reading", [handle = std::move(*own), &worktree]() mutable {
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
  if (!submodules) submodules = git::submodule_list(repo, worktree);
  if (!*submodules) return common::fail(std::move(submodules->error()));
  for (const auto& submodule : **submodules) {
    const auto dir = git::submodule_dir(worktree, submodule.path);
    if (!dir) continue;
    auto sub_repo = git::Repository::open(*dir);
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
  { const git::Repository closed = std::move(repo); }
  pack_indexes.set(0);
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

}  // namespace pellum
