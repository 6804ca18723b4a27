// Git's configuration format read into its keys, for both programs: the index builder reads ".gitmodules"
// and the sandbox launcher reads the configuration of the repository it starts in.
//
//   auto entries = common::git_config::parse(text, ".gitmodules");
//   if (!entries) return common::fail(std::move(entries.error()));    // "bad config line 3 in .gitmodules: ..."
//   for (const auto& e : *entries) if (e.section == "core" && e.key == "hookspath") hooks = e.value;
//
// The reader decodes the text only: it follows no include, knows no type ("true", "10k") and keeps every key
// where it stands, so that a caller settles which value wins, as Git does, by taking the last. Names are
// given as Git compares them: section and key lower-cased, a quoted subsection as written. The few corners
// where the reading differs from Git's are listed at the top of git_config.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace common::git_config {

struct Entry {
  std::string section;                    // lower-cased ("core", "includeif", "submodule"); empty for a key
                                          // before the first section header
  std::optional<std::string> subsection;  // case kept for the quoted form ("[includeIf \"gitdir:~/x/\"]");
                                          // the old [section.sub] form gives it lower-cased, as Git reads it
  std::string key;                        // lower-cased ("hookspath", "path")
  std::optional<std::string> value;       // none for a bare key ("[core]\n  bare"), which Git reads as true
  std::size_t line = 0;                   // 1-based line where the key starts

  bool operator==(const Entry&) const = default;
};

// Every key in file order. `source` names the text in error messages: "bad config line 3 in <source>: <what>".
common::Result<std::vector<Entry>> parse(std::string_view text, std::string_view source);

}  // namespace common::git_config
