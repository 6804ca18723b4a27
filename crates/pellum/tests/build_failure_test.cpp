// Builds that fail: each ends told, with its cause and the path it struck, and leaves nothing behind in the
// cache. The system's refusals are made through the file layer's fault (os_file.h).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_command.h"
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

  // Builds into the cache with the fault in place; the error told, or nothing when the build succeeded.
  std::optional<std::string> build_with(const common::FileFault& fault) {
    auto repo = git::Repository::open(repo_);
    EXPECT_TRUE(repo);
    auto spill = pellum::TempDir::create_in(cache_, kSpillDirPrefix);
    EXPECT_TRUE(spill);
    auto builder = std::make_unique<IndexBuilder>("", commit_, std::make_unique<SparseFreqScheme>(),
                                                  std::make_unique<SpillableIndex>(4096, std::move(*spill)));
    NoFilter filter;
    ThreadPool pool(3);
    common::ScopedFileFault in_place(fault);
    auto built = build_index(std::move(builder), std::move(*repo), repo_, commit_, cache_, filter, pool);
    if (built) return std::nullopt;
    return built.error().text();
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
  EXPECT_FALSE(build_with([](common::FileCall, const std::filesystem::path&) { return std::nullopt; }));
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

#endif  // !_WIN32

}  // namespace
}  // namespace pellum
