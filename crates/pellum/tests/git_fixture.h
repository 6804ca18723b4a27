// Builds small Git repositories for tests with the git command, in a temporary directory removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "index_test_support.h"

namespace pellum::testing {

inline bool have_git() {
#ifdef _WIN32
  return false;  // the Windows build's tests run under Wine, where the host's git cannot be started
#else
  static const bool found = std::system("git --version >/dev/null 2>&1") == 0;
  return found;
#endif
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell script in `dir` with a fixed identity and dates, so object ids are reproducible. The script
// goes through a file, so its quoting is the script's own.
inline void sh(const std::filesystem::path& dir, const std::string& script) {
  const auto file = dir.parent_path() / (".script-" + dir.filename().string() + ".sh");
  write_file(file,
             "set -e\nexport GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t\n"
             "export GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z\n"
             "export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n"
             "cd '" + dir.string() + "'\n" + script + "\n");
  const std::string command = "sh '" + file.string() + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::filesystem::remove(file);
  ASSERT_EQ(status, 0) << script;
}


inline std::string sh_output(const std::filesystem::path& dir, const std::string& command) {
  const std::filesystem::path out = dir.parent_path() / (".sh-output-" + dir.filename().string());
  sh(dir, command + " > '" + out.string() + "'");
  std::string text = read_file(out);
  std::filesystem::remove(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}


}  // namespace pellum::testing
