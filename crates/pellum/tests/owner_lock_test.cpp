#include "owner_lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "disk_index.h"
#include "index_test_support.h"
#include "index_writer.h"
#include "os_file.h"
#include "temp_dir.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;
using testing::counting_commit_id;
using testing::write_bytes;

// What the interrupt handlers do: every directory a lock of this process marks is removed.
TEST(LeftoversTest, InterruptRemovesTheDirectoriesThisProcessOwns) {
  testing::TempDir scratch;
  auto spill = TempDir::create_in(scratch.path(), kSpillDirPrefix);
  ASSERT_TRUE(spill);
  fs::create_directories(spill->path() / "deeper");
  write_bytes(spill->path() / "deeper" / "segment", "postings");
  auto staging = DiskIndex::create_staging(scratch.path(), counting_commit_id());
  ASSERT_TRUE(staging);
  write_bytes(*staging->staging_dir() / "index.bin", "part");
  remove_owned_directories();
  EXPECT_FALSE(fs::exists(spill->path()));
  EXPECT_FALSE(fs::exists(*staging->staging_dir()));
}

// Told to stop while the finished index is renamed into place: the removal waits until the rename is over and
// leaves the index whole where it landed. Removed as the rename moved it, it landed holding only what the
// removal had not reached yet. The rename is held by the file layer's fault until the removal says it waits.
TEST(LeftoversTest, AnInterruptDuringTheRenameIntoPlaceLeavesTheIndexWhole) {
  testing::TempDir cache;
  std::mutex mutex;
  std::condition_variable changed;
  bool in_rename = false;
  bool go = false;
  const auto let_go = [&] {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  };
  std::optional<common::Result<DiskIndex>> written;
  {
    common::ScopedFileFault hold([&](common::FileCall call, const fs::path& path) -> std::optional<int> {
      if (call != common::FileCall::kRename || path.filename().string().find(".staging.") == std::string::npos) {
        return std::nullopt;
      }
      std::unique_lock lock(mutex);
      in_rename = true;
      changed.notify_all();
      // A safety net only: the removal lets the rename go as soon as it waits for it.
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
      return std::nullopt;
    });
    std::thread writer([&] {
      written = write_disk_index(cache.path(), counting_commit_id(), 7, {"a", "b"},
                                 std::make_unique<testing::VectorStream>(std::vector<testing::Posting>{{1, {0, 1}}}),
                                 testing::kScheme, {});
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return in_rename; }));
    }
    remove_owned_directories(let_go);
    let_go();  // had the removal not waited, the rename would now find nothing to move
    writer.join();
  }
  ASSERT_TRUE(written && *written) << (*written).error().text();
  const fs::path final_dir = cache.path() / commit_hex(counting_commit_id());
  EXPECT_EQ((*written)->final_dir(), final_dir);
  EXPECT_EQ(complete_index_documents(final_dir, counting_commit_id()), std::optional<std::uint64_t>(2));
  EXPECT_EQ(testing::dir_entries(cache.path()), std::vector<std::string>{final_dir.filename().string()});
}

// A staging directory the interrupt removed is not renamed anywhere afterwards.
TEST(LeftoversTest, AStagingDirectoryRemovedByAnInterruptIsNotMovedIntoPlace) {
  testing::TempDir cache;
  auto staging = DiskIndex::create_staging(cache.path(), counting_commit_id());
  ASSERT_TRUE(staging);
  remove_owned_directories();
  fs::create_directories(*staging->staging_dir());  // as a writer still at work might make it again
  auto done = DiskIndex::finalize_staging(std::move(*staging), /*staged_documents=*/0);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("the directory was removed when the build was told to stop"), std::string::npos)
      << done.error().text();
  EXPECT_TRUE(testing::dir_entries(cache.path()).empty());
}

}  // namespace
}  // namespace pellum
