// Builds small Git repositories for tests with the git command, in a temporary directory removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace pellum::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("pellum-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline bool have_git() {
#ifdef _WIN32
  return false;  // the Windows build's tests run under Wine, where the host's git cannot be started
#else
  static const bool found = std::system("git --version >/dev/null 2>&1") == 0;
  return found;
#endif
}

// Runs a shell command in `dir` with a fixed identity and dates so object ids are reproducible.
inline void sh(const std::filesystem::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() +
                           "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t "
                           "GIT_AUTHOR_DATE='2020-01-01T00:00:00Z' GIT_COMMITTER_DATE='2020-01-01T00:00:00Z' "
                           "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null sh -c \"" + command + "\" >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string sh_output(const std::filesystem::path& dir, const std::string& command) {
  const std::filesystem::path out = dir.parent_path() / ".sh-output";
  sh(dir, command + " > '" + out.string() + "'");
  std::string text = read_file(out);
  std::filesystem::remove(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace pellum::testing
