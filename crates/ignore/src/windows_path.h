// The components of a path by the Windows rules, on every host, so that the Linux tests and the Windows
// program split alike (std::filesystem::path splits by the host's rules).
//
//   PathComponents parts("C:notes/.x");
//   while (auto c = parts.next()) { ... }            // Prefix "C:", Normal "notes", Normal ".x"
//   path_file_name("dir/Makefile/");                 // "Makefile"; none for "a/..", "C:", "\\"
//
// Both "/" and "\" separate components, except after a verbatim prefix ("\\?\"), where only "\" does.
// Repeated separators count as one. A leading prefix is one component: a drive ("C:"), a network share
// ("\\server\share", either separator), a device ("\\.\COM1") or a verbatim form ("\\?\C:",
// "\\?\UNC\server\share", "\\?\anything"). A separator right after it (or at the start) is the root.
// "." is dropped except as the first component of a relative path; ".." is a parent-directory component.
// Paths are byte strings (UTF-8 or WTF-8); nothing here checks them as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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
  bool is_separator(char c) const { return c == '\\' || (!verbatim_ && c == '/'); }

  std::string_view path_;
  std::size_t pos_ = 0;
  std::size_t prefix_length_ = 0;
  bool verbatim_ = false;
  bool at_start_ = true;      // nothing of the path has been returned yet
  bool has_root_ = false;
  bool first_name_ = true;    // the next component is the first one after the prefix and root
};

// The last component when it is an ordinary name; trailing separators and "." components are passed over.
std::optional<std::string_view> path_file_name(std::string_view path);

}  // namespace ignore
