#include "build_command.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "cache_sweep.h"
#include "disk_index.h"
#include "git/repository.h"
#include "index_build.h"
#include "index_builder.h"
#include "json.h"
#include "ngrams.h"
#include "os_file.h"
#include "os_path.h"
#include "pool.h"
#include "scarce_resources.h"
#include "spillable_index.h"
#include "temp_dir.h"

namespace pellum {
namespace {

common::Result<std::filesystem::path> cache_directory(const Build& build, const std::filesystem::path& worktree) {
  if (build.cache_path) {
    // Only the default cache is created: a given one that is missing is most likely mistyped. Said here,
    // rather than in the failure to create the spill directory inside it.
    std::filesystem::path dir = common::os_path(*build.cache_path);
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      return common::fail("cache directory " + common::path_debug(dir) + " does not exist");
    }
    if (!ec && status.type() != std::filesystem::file_type::directory) {
      return common::fail("cache directory " + common::path_debug(dir) + " is not a directory");
    }
    return dir;
  }

  std::filesystem::path dir;
  std::error_code ec;
  if (std::filesystem::is_directory(worktree / ".git", ec)) {
    dir = worktree / ".git";
  } else {
    auto repo = git::Repository::open(worktree);
    if (!repo) return common::fail("failed to open Git repository: " + repo.error().message());
    auto common_dir = common::canonicalize(common::os_path(repo->common_dir()));
    if (!common_dir) return common::fail(std::move(common_dir.error()));
    dir = *common_dir;
  }
  dir = dir / "tovel" / "pellum";
  // Which directory could not be made is told with why: a full disk or a folder the user may not write to.
  if (auto made = common::make_directories(dir); !made) {
    return common::fail(made.error().message() + " at path " + common::path_debug(dir));
  }
  return dir;
}

common::Result<git::Oid> commit_to_index(const Build& build, const std::filesystem::path& worktree) {
  if (build.commit) {
    const std::string& text = *build.commit;
    if (text.size() != 40) {
      return common::fail("A hash sized " + std::to_string(text.size()) + " hexadecimal characters is invalid");
    }
    auto id = git::parse_hex(text);
    if (!id) return common::fail("Invalid character encountered");
    return *id;
  }
  auto repo = git::Repository::discover(worktree);
  if (!repo) return common::fail(std::move(repo.error()));
  return repo->resolve_head();
}

struct Prepared {
  std::filesystem::path cache_dir;
  std::unique_ptr<PathFilter> filter;
  std::unique_ptr<ThreadPool> pool;
  git::Oid commit;
  git::Repository repo;
  std::filesystem::path worktree;  // as the system gives it: every call reaches the same directory
};

common::Result<Prepared> prepare(const Build& build) {
  auto worktree = common::canonicalize(common::os_path(build.worktree));
  if (!worktree) {
    return common::fail(worktree.error().message() + " at path " + common::path_debug(common::os_path(build.worktree)));
  }
  auto cache_dir = cache_directory(build, *worktree);
  if (!cache_dir) return common::fail(std::move(cache_dir.error()));
  // What interrupted builds left behind would otherwise stay for ever; a running build's is kept.
  remove_leftovers(*cache_dir);
  auto filter = make_filter(build.filter);

  std::unique_ptr<ThreadPool> pool;
  try {
    pool = std::make_unique<ThreadPool>(ThreadPool::default_size());
  } catch (const ThreadStartFailed& e) {
    return common::fail(e.message());
  }

  auto commit = commit_to_index(build, *worktree);
  if (!commit) return common::fail(std::move(commit.error()));
  auto repo = git::Repository::open(*worktree);
  if (!repo) return common::fail(std::move(repo.error()));
  return Prepared{std::move(*cache_dir), std::move(filter),   std::move(pool), *commit,
                  std::move(*repo),      std::move(*worktree)};
}

// The result line of an index: its own number of documents and its directory, reported as text unchanged. A
// path that is not text cannot be, and is an error rather than a mangled path that names some other directory.
std::string success_line(const DiskIndex& index) {
  auto dir = common::path_text(index.final_dir());
  if (!dir) {
    return format_build_output(
        std::nullopt, "the index directory's path is not valid Unicode: " + common::path_display(index.final_dir()));
  }
  return format_build_output(std::make_pair(index.document_count(), *dir), std::nullopt);
}

}  // namespace

std::uint64_t memory_limit_bytes(std::uint64_t megabytes) {
  const std::uint64_t bytes = megabytes > UINT64_MAX / kMebibyte ? UINT64_MAX : megabytes * kMebibyte;
  return std::max(bytes, kMinimumMemoryLimitMb * kMebibyte);
}

std::string format_build_output(const std::optional<std::pair<std::uint64_t, std::string>>& success,
                                const std::optional<std::string>& error) {
  std::string out = "{\"success\":";
  if (success) {
    out += '[';
    out += std::to_string(success->first);
    out += ',';
    common::json::append_quoted(out, success->second);
    out += "]";
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (error) {
    common::json::append_quoted(out, *error);
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

namespace {

std::string build_checked(const Build& build, const std::function<void(std::string_view)>& note) {
  auto prepared = prepare(build);
  if (!prepared) return format_build_output(std::nullopt, prepared.error().text());

  const std::uint64_t effective_mb = std::max(build.memory_limit, kMinimumMemoryLimitMb);
  const auto warn_of_low_limit = [&] {
    if (build.memory_limit >= kMinimumMemoryLimitMb) return;
    note("Warning: memory limit " + std::to_string(build.memory_limit) + "MB is below minimum (" +
         std::to_string(kMinimumMemoryLimitMb) + "MB), using " + std::to_string(effective_mb) + "MB instead\n");
  };

  // The cache is keyed by the commit alone: a complete index of it is the result as it stands, whichever
  // filter built it, and nothing is indexed (indexing everything only to find the index in place cost up to
  // four fifths of the first build).
  if (auto done = DiskIndex::find_complete(prepared->cache_dir, prepared->commit)) {
    warn_of_low_limit();
    return success_line(*done);
  }

  auto spill_dir = TempDir::create_in(prepared->cache_dir, kSpillDirPrefix);
  if (!spill_dir) return format_build_output(std::nullopt, spill_dir.error().text());
  warn_of_low_limit();
  note("Using memory-bounded indexing with " + std::to_string(effective_mb) +
       "MB limit (spill dir: " + common::path_display(spill_dir->path()) + ")\n");

  // Of the memory the build may hold, a quarter may be the pack: read through a window ceiling it does not
  // fit, a 38 MiB pack was mapped 651 times over, and the build took a quarter longer.
  git::set_mapped_pack_limit(memory_limit_bytes(build.memory_limit) / 4);
  auto postings = std::make_unique<SpillableIndex>(memory_limit_bytes(build.memory_limit), std::move(*spill_dir));
  auto builder = std::make_unique<IndexBuilder>(common::path_display(prepared->worktree), prepared->commit,
                                                std::make_unique<SparseFreqScheme>(), std::move(postings));
  auto result = build_index(std::move(builder), std::move(prepared->repo), prepared->worktree, prepared->commit,
                            prepared->cache_dir, *prepared->filter, *prepared->pool);
  if (!result) return format_build_output(std::nullopt, result.error().text());
  if (result->unreadable > 0) note(unreadable_files_warning(result->unreadable, result->unreadable_first));
  // The count is that of the index the line names, which another build's may be (it finished first): not the
  // files this build's filter admitted.
  return success_line(result->index);
}

}  // namespace

std::string run_build(const Build& build, const std::function<void(std::string_view)>& note) {
  // A system short of threads or memory fails the build like any other error, once every owner on the way out
  // (the spill and staging directories among them) has cleaned up.
  try {
    return build_checked(build, note);
  } catch (const ThreadStartFailed& e) {
    return format_build_output(std::nullopt, e.message());
  } catch (const std::bad_alloc&) {
    return format_build_output(std::nullopt, std::string(kOutOfMemory));
  }
}

}  // namespace pellum
