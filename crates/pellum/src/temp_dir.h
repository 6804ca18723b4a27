// An owned temporary directory: created with a random name inside a given directory, removed with
// everything in it when its owner lets go of it.
//
//   auto dir = pellum::TempDir::create_in(cache_dir, pellum::kSpillDirPrefix);
//   if (!dir) return common::fail(std::move(dir.error()));
//   write_segments_into(dir->path());   // gone again when `dir` goes out of scope
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "owner_lock.h"

namespace pellum {

// Name prefix of the spill directory that a build keeps its segment files in.
inline constexpr std::string_view kSpillDirPrefix = "pellum-spill-";
// Random characters after the prefix: 62^6 names make a clash between concurrent runs unlikely.
inline constexpr std::size_t kTempNameRandomChars = 6;
// Attempts before giving up; a directory filled with that many clashing names is not a chance event.
inline constexpr std::uint32_t kTempDirAttempts = 65536;

// Produces the random part of the name for attempt `attempt` (counted from 1).
using TempNameSource = std::function<std::string(std::uint32_t attempt)>;

// The default name source: kTempNameRandomChars characters drawn uniformly from A-Z, a-z and 0-9 by a fast
// per-thread generator, reseeded from the operating system before attempt 4 so that a generator state shared
// by chance with another process cannot keep colliding.
std::string random_temp_name(std::uint32_t attempt);

class TempDir {
 public:
  // Creates `parent`/<prefix><random> as a single directory (parents are not created), marked as this
  // process's by its OwnerLock. A relative parent is taken from the current directory. Retries on a name that
  // already exists.
  static common::Result<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix,
                                           const TempNameSource& names = random_temp_name);

  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Empty for a default-made or moved-from owner.
  const std::filesystem::path& path() const { return path_; }
  bool owns_directory() const { return !path_.empty(); }

  // Removes the directory with its contents now; a failure is ignored, since nothing a build has left in a
  // temporary directory is worth failing over. Every file in it must already be closed (Windows cannot
  // delete open files).
  void remove();

 private:
  TempDir(std::filesystem::path path, std::unique_ptr<OwnerLock> owner)
      : path_(std::move(path)), owner_(std::move(owner)) {}

  std::filesystem::path path_;
  std::unique_ptr<OwnerLock> owner_;  // given up once the directory is gone
};

}  // namespace pellum
