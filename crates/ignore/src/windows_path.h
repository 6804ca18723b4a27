// The components of a path by the Windows rules, on every host, so that the Linux tests and the Windows
// program split alike (std::filesystem::path splits by the host's rules).
//
//   PathComponents parts("C:notes/.x");
//   while (auto c = parts.next()) { ... }            // Prefix "C:", Normal "notes", Normal ".x"
//   path_file_name("dir/Makefile/");                 // "Makefile"; none for "a/..", "C:", "\\"
//
// The path is read by common::parse_windows_path (prefixes, separators, verbatim forms); this file adds the
// filter's view of it. A leading prefix is one component; a separator right after it (or at the start) is the
// root. "." is dropped except as the first component of a relative path and in a verbatim path (where the
// system takes it literally); ".." is a parent-directory component.
#pragma once

#include <optional>
#include <string_view>

#include "win_path.h"

namespace ignore {

enum class PathComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;
};

class PathComponents {
 public:
  explicit PathComponents(std::string_view path);

  std::optional<PathComponent> next();

 private:
  std::string_view path_;
  common::WindowsPath parsed_;
  common::WindowsPathNames names_;
  enum class Step { kPrefix, kRoot, kNames } step_ = Step::kPrefix;
  bool first_name_ = true;  // the next name is the first one after the prefix and root
};

// The last component when it is an ordinary name; trailing separators and "." components are passed over.
std::optional<std::string_view> path_file_name(std::string_view path);

}  // namespace ignore
