/*
 * Tests that TempDir::create_in makes a directory named from a prefix plus a random suffix under a
 * given parent, and that it removes the directory and its contents when the owner is destroyed. It
 * also covers retrying a name that already exists, giving up after kTempDirAttempts clashes,
 * reporting the system error at the attempted path, and resolving a relative parent. Each test
 * works inside a Scratch directory that std::filesystem creates and removes directly, so cleanup
 * never depends on the class under test. Some tests pass their own name generator, which receives
 * attempt numbers starting at 1, to force clashes.
 */
#include "temp_dir.h"

#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os_error.h"
#include "os_path.h"
#include "os_random.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh directory for one test, made without the class under test, removed with its contents.
class Scratch {
 public:
  Scratch() {
    // The random number in the name keeps separate runs from sharing one scratch directory; the
    // throwing overload of create_directory makes a failure stop the test at once.
    path_ = fs::temp_directory_path() / ("pellum-temp-dir-test-" + std::to_string(common::os_random_u64()));
    fs::create_directory(path_);
  }
  ~Scratch() {
    // The non-throwing overload is used because a destructor must not throw; a failed removal only
    // leaves the directory behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TempDirTest, CreatesARandomlyNamedDirectoryAndRemovesItWithItsContents) {
  Scratch scratch;
  fs::path made;
  {
    // The regex below shows that kSpillDirPrefix yields names starting with "pellum-spill-".
    auto dir = TempDir::create_in(scratch.path(), kSpillDirPrefix);
    ASSERT_TRUE(dir) << dir.error().message();
    made = dir->path();
    EXPECT_EQ(made.parent_path(), scratch.path());
    EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex("pellum-spill-[A-Za-z0-9]{6}")))
        << made.filename().string();
    ASSERT_TRUE(fs::is_directory(made));
    // A nested directory holding a file shows that removal is recursive, not just the removal of
    // an empty directory.
    fs::create_directory(made / "nested");
    std::ofstream(made / "nested" / "segment_00000000.bin", std::ios::binary) << "data";

    // Moving hands the directory over; the moved-from owner removes nothing.
    TempDir moved = std::move(*dir);
    // When both owners leave scope at the closing brace, only `moved` may remove the directory.
    EXPECT_FALSE(dir->owns_directory());
    EXPECT_TRUE(fs::exists(made));
  }
  // Both owners are destroyed by now, and the directory has gone together with its nested file.
  EXPECT_FALSE(fs::exists(made));
}

TEST(TempDirTest, TwoDirectoriesInOnePlaceGetDifferentNames) {
  Scratch scratch;
  auto first = TempDir::create_in(scratch.path(), kSpillDirPrefix);
  auto second = TempDir::create_in(scratch.path(), kSpillDirPrefix);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
}

TEST(TempDirTest, ANameThatExistsAlreadyIsRetriedWithTheNextName) {
  Scratch scratch;
  fs::create_directory(scratch.path() / "p-AAAAAA");
  std::vector<std::uint32_t> attempts;
  // Attempts 1 and 2 return the clashing name "AAAAAA" and attempt 3 returns "BBBBBB", so
  // create_in should stop at the first free name after three calls.
  auto names = [&](std::uint32_t attempt) {
    attempts.push_back(attempt);
    return std::string(attempt < 3 ? "AAAAAA" : "BBBBBB");
  };
  auto dir = TempDir::create_in(scratch.path(), "p-", names);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->path(), scratch.path() / "p-BBBBBB");
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(TempDirTest, GivesUpWhenEveryAttemptClashes) {
  Scratch scratch;
  fs::create_directory(scratch.path() / "p-AAAAAA");
  std::uint32_t last_attempt = 0;
  // Every attempt returns the existing name, so last_attempt equal to kTempDirAttempts shows that
  // the loop runs exactly that many times before it fails.
  auto dir = TempDir::create_in(scratch.path(), "p-", [&](std::uint32_t attempt) {
    last_attempt = attempt;
    return std::string("AAAAAA");
  });
  ASSERT_FALSE(dir);
  EXPECT_EQ(last_attempt, kTempDirAttempts);
  // This error names the parent directory, not one of the attempted paths.
  EXPECT_EQ(dir.error().message(), "too many temporary files exist at path " + common::path_debug(scratch.path()));
}

TEST(TempDirTest, AMissingParentIsTheSystemsErrorAtTheAttemptedPath) {
  Scratch scratch;
  const fs::path missing = scratch.path() / "no-such-cache";
  // The expected message is the system's text, then " (os error N)", then " at path" and the
  // attempted child path, not the parent.
  auto dir = TempDir::create_in(missing, "p-", [](std::uint32_t) { return std::string("XYZ123"); });
  ASSERT_FALSE(dir);
  const std::string& message = dir.error().message();
  EXPECT_THAT(message, HasSubstr(" (os error "));
  const std::string suffix = ") at path " + common::path_debug(missing / "p-XYZ123");
  EXPECT_TRUE(message.ends_with(suffix)) << message;
#ifndef _WIN32
  EXPECT_THAT(message, StartsWith("No such file or directory (os error 2) at path \""));
#endif
  // create_in does not create a missing parent.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(TempDirTest, ARelativeParentIsTakenFromTheCurrentDirectory) {
  Scratch scratch;
  fs::create_directory(scratch.path() / "cache");
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, so it is restored right after create_in
  // and before any ASSERT, which could otherwise return early and leave it changed.
  fs::current_path(scratch.path());
  auto dir = TempDir::create_in("cache", "p-");
  fs::current_path(before);
  ASSERT_TRUE(dir) << dir.error().message();
  // An absolute result stays valid after the current directory has been restored.
  EXPECT_TRUE(dir->path().is_absolute());
  EXPECT_EQ(dir->path().parent_path(), scratch.path() / "cache");
}

TEST(TempDirTest, RandomNamesAreSixAlphanumerics) {
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    // Several attempt numbers are sampled, and each name must be the same six-character suffix
    // form that the first test expects.
    const std::string name = random_temp_name(attempt);
    EXPECT_TRUE(std::regex_match(name, std::regex("[A-Za-z0-9]{6}"))) << name;
  }
}

}  // namespace
}  // namespace pellum
