#include "owner_lock.h"

#include <gtest/gtest.h>

#include "disk_index.h"
#include "index_test_support.h"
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

}  // namespace
}  // namespace pellum
