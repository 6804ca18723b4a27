// Builds that fail: each ends told, with its cause and the path it struck, and leaves nothing behind in the
// cache. The system's refusals are made through the file layer's fault (os_file.h) and the thread starts and
// spill allocations of scarce_resources.h.
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_command.h"
#include "disk_index.h"
#include "filter.h"
#include "git/repository.h"
#include "git_fixture.h"
#include "index_build.h"
#include "index_builder.h"
#include "ngrams.h"
#include "os_error.h"
#include "os_file.h"
#include "os_path.h"
#include "pool.h"
#include "scarce_resources.h"
#include "spillable_index.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace pellum {
namespace {

#ifndef _WIN32

using testing::have_git;
using testing::sh;
using testing::sh_output;
using testing::TempDir;

#define REQUIRE_GIT() \
  if (!have_git()) GTEST_SKIP() << "needs the git command"

// A repository whose build under a limit of a few KiB spills many times.
class BuildFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_GIT();
    repo_ = tmp_.path() / "repo";
    sh(tmp_.path(),
       "git init -q repo && cd repo && for d in a b; do mkdir $d; for i in $(seq 1 30); do "
       "seq $i $((i*5)) | sed \"s/^/$d word /\" > $d/f$i.txt; done; done && git add . && "
       "git commit -q -m m");
    commit_ = *git::parse_hex(sh_output(repo_, "git rev-parse HEAD"));
    cache_ = tmp_.path() / "cache";
    std::filesystem::create_directories(cache_);
  }

  // Builds into the cache with the fault in place, on a pool of its own; the error told (a thread that would not
  // start, or memory that ran out, as the build command tells them), or nothing when the build succeeded.
  std::optional<std::string> build_with(const common::FileFault& fault, std::uint64_t limit_bytes = 4096) {
    try {
      auto repo = git::Repository::open(repo_);
      EXPECT_TRUE(repo);
      auto spill = pellum::TempDir::create_in(cache_, kSpillDirPrefix);
      EXPECT_TRUE(spill);
      auto builder = std::make_unique<IndexBuilder>("", commit_, std::make_unique<SparseFreqScheme>(),
                                                    std::make_unique<SpillableIndex>(limit_bytes, std::move(*spill)));
      NoFilter filter;
      common::ScopedFileFault in_place(fault);
      ThreadPool pool(3);
      auto built = build_index(std::move(builder), std::move(*repo), repo_, commit_, cache_, filter, pool);
      if (built) return std::nullopt;
      return built.error().text();
    } catch (const ThreadStartFailed& e) {
      return e.message();
    } catch (const std::bad_alloc&) {
      return std::string(kOutOfMemory);
    }
  }
  std::optional<std::string> build(std::uint64_t limit_bytes) {
    return build_with([](common::FileCall, const std::filesystem::path&) { return std::nullopt; }, limit_bytes);
  }

  TempDir tmp_;
  std::filesystem::path repo_;
  git::Oid commit_{};
  std::filesystem::path cache_;
};

// What a full disk, a failing device or too many open files strike in the build's own files: its spills, their
// merge and the index files. The first such call of its kind fails.
TEST_F(BuildFailureTest, AFailedFileCallIsToldWithItsCauseAndPathAndLeavesNothing) {
  struct Row {
    const char* name;
    common::FileCall call;
    std::string file_prefix;  // of the name of the path struck
    int code;
    std::string told;  // before the path
    std::string after_path;
  };
  const std::vector<Row> rows = {
      {"a spill segment is full", common::FileCall::kWrite, "segment_", ENOSPC, "failed to write spill file: ", ""},
      {"a spill segment cannot be made", common::FileCall::kOpenForWriting, "segment_", ENOSPC,
       "failed to create spill file: ", ""},
      {"too many open files for the merge", common::FileCall::kOpenForReading, "segment_", EMFILE,
       "failed to finalize index: failed to open spill file: ", ""},
      {"postings.bin is full", common::FileCall::kWrite, "postings.bin", ENOSPC,
       "failed to serialize index: failed to write '", "'"},
      {"index.bin fails its sync", common::FileCall::kSync, "index.bin", EIO,
       "failed to serialize index: failed to sync '", "'"},
      {"metadata.json is full", common::FileCall::kWrite, "metadata.json", ENOSPC,
       "failed to serialize index: failed to write metadata file '", "'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;  // workers spill at once
    std::optional<std::filesystem::path> struck;
    const auto told = build_with([&](common::FileCall call, const std::filesystem::path& path) -> std::optional<int> {
      std::lock_guard lock(mutex);
      if (call != row.call || !path.filename().string().starts_with(row.file_prefix) || struck) return std::nullopt;
      struck = path;
      return row.code;
    });
    ASSERT_TRUE(struck);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told,
              row.told + common::path_display(*struck) + row.after_path + ": " + common::os_error_text(row.code));
    EXPECT_TRUE(testing::dir_entries(cache_).empty()) << testing::dir_entries(cache_).front();
  }
  EXPECT_FALSE(build(4096));
}

// A default cache that cannot be made is named in the result line, after the system's reason.
TEST_F(BuildFailureTest, ADefaultCacheThatCannotBeMadeIsNamed) {
  Build build;
  build.worktree = repo_.string();
  build.memory_limit = 64;
  const auto cache = std::filesystem::canonical(repo_) / ".git" / "tovel" / "pellum";
  common::ScopedFileFault full([&](common::FileCall call, const std::filesystem::path& path) -> std::optional<int> {
    if (call == common::FileCall::kMakeDirectory && path == cache) return ENOSPC;
    return std::nullopt;
  });
  std::vector<std::string> notes;
  const std::string line = run_build(build, [&](std::string_view note) { notes.emplace_back(note); });
  EXPECT_EQ(line, format_build_output(std::nullopt,
                                      "No space left on device (os error 28) at path " + common::path_debug(cache)));
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(std::filesystem::exists(cache));
}

// A limit at which this repository's build spills about once.
constexpr std::uint64_t kAboutOneSpill = 128 << 10;

// Short of threads, a build fails told wherever the system refuses one, from then on: the pool's, the commit
// count's, the submodule list's, a spill's sorting threads (some of them started already), the writer's. Every
// start is made to fail in turn; each build ends, with the start it failed at named, and leaves nothing.
TEST_F(BuildFailureTest, ThreadsTheSystemWillNotStartFailTheBuildToldWhereverTheyAre) {
  const std::regex told("failed to start [^:]+: Resource temporarily unavailable \\(os error 11\\)");
  std::size_t first = 0;
  for (;; ++first) {
    SCOPED_TRACE(first);
    ASSERT_LT(first, 200u) << "a build that never ends well";
    ThreadStartFailures failing(first);
    const auto result = build(kAboutOneSpill);
    if (first >= failing.starts()) {
      ASSERT_FALSE(result) << *result;
      break;
    }
    if (result) {
      EXPECT_TRUE(std::regex_match(*result, told)) << *result;
      EXPECT_TRUE(testing::dir_entries(cache_).empty()) << testing::dir_entries(cache_).front();
    } else {
      // A refused start that only cost speed (the spill files removed one at a time): the index is whole.
      EXPECT_EQ(testing::dir_entries(cache_), std::vector<std::string>{commit_hex(commit_)});
      std::filesystem::remove_all(cache_ / commit_hex(commit_));
    }
  }
  EXPECT_GT(first, 3u + ThreadPool::available_processors());
}

// The build command tells it in its result line, the pool's threads included.
TEST_F(BuildFailureTest, TheResultLineTellsOfAThreadTheSystemWouldNotStart) {
  Build build;
  build.worktree = repo_.string();
  build.cache_path = cache_.string();
  build.memory_limit = 64;
  for (std::size_t first = 0;; ++first) {
    SCOPED_TRACE(first);
    ASSERT_LT(first, 200u) << "a build that never ends well";
    ThreadStartFailures failing(first);
    const std::string line = run_build(build, [](std::string_view) {});
    if (first >= failing.starts()) {
      EXPECT_TRUE(line.starts_with("{\"success\":[60,")) << line;
      break;
    }
    EXPECT_TRUE(line.starts_with("{\"success\":null,\"error\":\"failed to start ")) << line;
    EXPECT_TRUE(line.ends_with(": Resource temporarily unavailable (os error 11)\"}")) << line;
    EXPECT_TRUE(testing::dir_entries(cache_).empty()) << testing::dir_entries(cache_).front();
  }
}

// Short of memory in a spill, whether on the worker that writes it or on a thread that sorts it: the build
// fails told, rather than the program ending at an exception no thread caught, and leaves nothing.
TEST_F(BuildFailureTest, MemoryThatRunsOutInASpillFailsTheBuildTold) {
  const auto tables = static_cast<std::size_t>(1) << PostingTable::kPrefixBits;
  for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{2}, tables / 2, tables}) {
    SCOPED_TRACE(first);
    SpillAllocationFailures failing(first);
    EXPECT_EQ(build(kAboutOneSpill), std::string(kOutOfMemory));
    EXPECT_GT(failing.allocations(), first);
    EXPECT_TRUE(testing::dir_entries(cache_).empty()) << testing::dir_entries(cache_).front();
  }
  EXPECT_FALSE(build(kAboutOneSpill));
}

#endif  // !_WIN32

}  // namespace
}  // namespace pellum
