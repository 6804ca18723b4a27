#include "cache_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disk_index.h"
#include "index_test_support.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pellum {
namespace {

namespace fs = std::filesystem;
using testing::counting_commit_id;
using testing::dir_entries;
using testing::write_bytes;

void make_dir_with_file(const fs::path& dir) {
  fs::create_directories(dir);
  write_bytes(dir / "segment", "postings");
}

// What killed builds leave behind goes; what running builds hold stays, and so does everything else.
TEST(LeftoversTest, OnlyDirectoriesWithoutALiveOwnerAreRemoved) {
  testing::TempDir scratch;
  const fs::path cache = scratch.path();
  const std::string hex = commit_hex(counting_commit_id());
  make_dir_with_file(cache / "pellum-spill-Dead01");                       // from before locks, or lock gone
  make_dir_with_file(cache / "pellum-spill-Dead02");                       // its lock free
  write_bytes(cache / "pellum-spill-Dead02.lock", "");
  write_bytes(cache / "pellum-spill-Dead03.lock", "");                     // a lock whose directory went
  make_dir_with_file(cache / (hex + ".staging.1.ff"));                     // a killed writer's staging
  make_dir_with_file(cache / (hex + ".stale.1.ee"));                       // an old index moved aside
  make_dir_with_file(cache / hex);                                         // an index
  make_dir_with_file(cache / "pellum-notes");                              // not ours to judge
  write_bytes(cache / "pellum-spill-", "");

  {
    auto spill = TempDir::create_in(cache, kSpillDirPrefix);
    ASSERT_TRUE(spill) << spill.error().message();
    write_bytes(spill->path() / "segment", "live");
    auto staging = DiskIndex::create_staging(cache, counting_commit_id());
    ASSERT_TRUE(staging) << staging.error().message();
    const std::string spill_name = spill->path().filename().string();
    const std::string staging_name = staging->staging_dir()->filename().string();

    remove_leftovers(cache);
    std::vector<std::string> expected{hex, spill_name, spill_name + ".lock", staging_name, staging_name + ".lock",
                                      "pellum-notes", "pellum-spill-"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_entries(cache), expected);
    EXPECT_TRUE(fs::exists(spill->path() / "segment"));
    fs::remove(*staging->staging_dir());
  }
  // Their owners gone, nothing of theirs is left, lock files included.
  std::vector<std::string> expected{hex, "pellum-notes", "pellum-spill-"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir_entries(cache), expected);
}

#ifndef _WIN32
// A build killed outright keeps its lock only as long as its process lives; a sweep meanwhile keeps its spill
// directory, a sweep after it removes it.
TEST(LeftoversTest, ADirectoryIsALeftoverOnceItsProcessIsKilled) {
  testing::TempDir scratch;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto spill = TempDir::create_in(scratch.path(), kSpillDirPrefix);
    if (!spill) _exit(1);
    write_bytes(spill->path() / "segment", "live");
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);

  remove_leftovers(scratch.path());
  EXPECT_EQ(dir_entries(scratch.path()).size(), 2u);  // the directory and its lock: its owner runs

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(dir_entries(scratch.path()).size(), 2u);  // a kill cleans nothing up
  remove_leftovers(scratch.path());
  EXPECT_TRUE(dir_entries(scratch.path()).empty());
}
#endif

}  // namespace
}  // namespace pellum
