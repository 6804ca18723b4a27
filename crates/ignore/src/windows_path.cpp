#include "windows_path.h"

namespace ignore {
namespace {

bool any_separator(char c) { return c == '/' || c == '\\'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Position of the first separator at or after `from` (or the end).
std::size_t skip_to_separator(std::string_view p, std::size_t from, bool verbatim) {
  while (from < p.size() && !(p[from] == '\\' || (!verbatim && p[from] == '/'))) ++from;
  return from;
}

std::size_t prefix_length(std::string_view p, bool& verbatim) {
  verbatim = false;
  if (p.substr(0, 4) == "\\\\?\\") {
    verbatim = true;
    const std::string_view rest = p.substr(4);
    if (rest.substr(0, 4) == "UNC\\") {
      std::size_t i = skip_to_separator(p, 8, true);  // server
      if (i < p.size()) i = skip_to_separator(p, i + 1, true);  // share
      return i;
    }
    if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':') return 6;
    return skip_to_separator(p, 4, true);
  }
  if (p.size() >= 2 && any_separator(p[0]) && any_separator(p[1])) {
    if (p.size() >= 3 && (p[2] == '.' || p[2] == '?') && (p.size() == 3 || any_separator(p[3]))) {
      return p.size() == 3 ? 3 : skip_to_separator(p, 4, false);  // device namespace
    }
    std::size_t i = skip_to_separator(p, 2, false);  // server
    if (i < p.size()) i = skip_to_separator(p, i + 1, false);  // share
    return i;
  }
  if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') return 2;
  return 0;
}

}  // namespace

PathComponents::PathComponents(std::string_view path) : path_(path) {
  prefix_length_ = prefix_length(path, verbatim_);
}

std::optional<PathComponent> PathComponents::next() {
  if (at_start_) {
    at_start_ = false;
    if (prefix_length_ > 0) {
      pos_ = prefix_length_;
      return PathComponent{PathComponentKind::Prefix, path_.substr(0, prefix_length_)};
    }
  }
  if (pos_ == prefix_length_ && pos_ < path_.size() && is_separator(path_[pos_]) && !has_root_) {
    has_root_ = true;
    ++pos_;
    return PathComponent{PathComponentKind::RootDir, path_.substr(pos_ - 1, 1)};
  }
  while (pos_ < path_.size()) {
    while (pos_ < path_.size() && is_separator(path_[pos_])) ++pos_;
    if (pos_ >= path_.size()) break;
    const std::size_t start = pos_;
    pos_ = skip_to_separator(path_, pos_, verbatim_);
    const std::string_view name = path_.substr(start, pos_ - start);
    const bool first = first_name_;
    first_name_ = false;
    if (name == ".") {
      if (first && !has_root_) return PathComponent{PathComponentKind::CurDir, name};
      continue;
    }
    if (name == "..") return PathComponent{PathComponentKind::ParentDir, name};
    return PathComponent{PathComponentKind::Normal, name};
  }
  return std::nullopt;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  bool verbatim = false;
  const std::size_t prefix = prefix_length(path, verbatim);
  auto separator = [verbatim](char c) { return c == '\\' || (!verbatim && c == '/'); };
  std::size_t end = path.size();
  while (end > prefix) {
    while (end > prefix && separator(path[end - 1])) --end;
    if (end == prefix) break;
    std::size_t start = end;
    while (start > prefix && !separator(path[start - 1])) --start;
    const std::string_view name = path.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (name != ".") return name;
    end = start;
  }
  return std::nullopt;
}

}  // namespace ignore
