// A fresh directory of a test's own under the system's temporary directory, removed with everything in it
// when the test is done. Shared by every component's tests.
//
//   common::testing::ScratchDir dir;
//   write(dir.path() / "file");
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace common::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tovel-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace common::testing
