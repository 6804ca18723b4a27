// Reads a finished index back through the independent verifier: each document path with its n-gram keys.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "error.h"
#include "git_fixture.h"

namespace pellum::testing {

using IndexDump = std::map<std::string, std::vector<std::uint32_t>>;

// Runs the verifier script from the source tree with --dump, sending both stdout and stderr into a
// ".dump" file beside the index directory. It reads that file and deletes it, and on a nonzero
// exit status returns the captured text as the error.
inline common::Result<IndexDump> dump_index(const std::filesystem::path& index_dir) {
  const auto out = index_dir.parent_path() / ".dump";
  const std::string command = std::string("/usr/bin/python3 '") + PELLUM_SOURCE_DIR + "/tools/verify_index.py' --dump '" +
                              index_dir.string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::string text = read_file(out);
  std::filesystem::remove(out);
  if (status != 0) return common::fail("verifier refused the index: " + text);
  IndexDump dump;
  std::istringstream lines(text);
  std::string line;
  // Each line is a document path, a tab, then its keys in hexadecimal separated by whitespace. A
  // path seen twice keeps its last line.
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    std::vector<std::uint32_t> keys;
    std::istringstream words(line.substr(tab + 1));
    std::string word;
    while (words >> word) keys.push_back(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)));
    dump[line.substr(0, tab)] = std::move(keys);
  }
  return dump;
}

}  // namespace pellum::testing
