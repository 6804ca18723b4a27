/*
 * Splits a path by Windows rules using the pieces from common::parse_windows_path. next() is a
 * small state machine that yields the prefix, then the root separator, then names drawn from
 * WindowsPathNames, classifying the dots among them. path_file_name reuses the same names to keep
 * the last one.
 */
#include "windows_path.h"

namespace ignore {

PathComponents::PathComponents(std::string_view path)
    : path_(path), parsed_(common::parse_windows_path(path)), names_(parsed_) {}

std::optional<PathComponent> PathComponents::next() {
  if (step_ == Step::kPrefix) {
    step_ = Step::kRoot;
    if (!parsed_.prefix.empty()) return PathComponent{PathComponentKind::Prefix, parsed_.prefix};
  }
  if (step_ == Step::kRoot) {
    step_ = Step::kNames;
    if (parsed_.has_root) return PathComponent{PathComponentKind::RootDir, path_.substr(parsed_.prefix.size(), 1)};
  }
  while (auto name = names_.next()) {
    const bool first = first_name_;
    first_name_ = false;
    if (*name == ".") {
      // A "." is kept in a verbatim path, or when it is the first name of a path with no root. So
      // "./a" gives CurDir, while "/./a" and "a/./b" drop it.
      if (parsed_.verbatim() || (first && !parsed_.has_root)) return PathComponent{PathComponentKind::CurDir, *name};
      continue;
    }
    if (*name == "..") return PathComponent{PathComponentKind::ParentDir, *name};
    return PathComponent{PathComponentKind::Normal, *name};
  }
  return std::nullopt;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const common::WindowsPath parsed = common::parse_windows_path(path);
  common::WindowsPathNames names(parsed);
  std::optional<std::string_view> last;
  while (auto name = names.next()) {
    if (*name != ".") last = name;
  }
  // A trailing ".." names no file, so "a/.." gives none while "a/b/." gives "b".
  if (last == "..") return std::nullopt;
  return last;
}

}  // namespace ignore
