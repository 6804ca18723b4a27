#include "win32/path_rules.h"

#include <algorithm>

#include "unicode.h"
#include "utf8.h"
#include "win_path.h"

namespace sandbox {
namespace {

using PrefixKind = common::WindowsPrefixKind;

common::WindowsPath parse_path(std::string_view p) { return common::parse_windows_path(p); }

// The names after the prefix and root. The system resolves "." in a plain path but takes a verbatim path
// literally, where "." is a name like any other.
std::vector<std::string_view> split_components(const common::WindowsPath& p) {
  std::vector<std::string_view> parts;
  common::WindowsPathNames names(p);
  while (auto part = names.next()) {
    if (p.verbatim() || *part != ".") parts.push_back(*part);
  }
  return parts;
}

// UTF-16 length of UTF-8 (or WTF-8) text: four-byte sequences need a surrogate pair.
size_t utf16_units(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper = common::to_upper_ascii(stem);
  if (upper == "AUX" || upper == "NUL" || upper == "PRN" || upper == "CON" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    std::string_view digit = std::string_view(upper).substr(3);
    // The system also takes the superscript digits one to three (U+00B9, U+00B2, U+00B3) as port numbers.
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
  }
  return false;
}

}  // namespace

// A name that means the same file with and without the verbatim prefix: the system's normalisation of plain
// paths would otherwise change it (trailing dots and spaces dropped, device names, forbidden characters).
bool is_plain_safe_name(std::string_view name) {
  constexpr size_t kMaxNameUnits = 255;
  if (name.empty() || !common::is_valid_utf8(name) || utf16_units(name) > kMaxNameUnits) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_reserved_device_name(name);
}

bool names_equal(std::string_view a, std::string_view b) { return common::equals_ascii_ignoring_case(a, b); }

bool name_ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && names_equal(name.substr(name.size() - suffix.size()), suffix);
}

bool names_network_or_device(std::string_view path) {
  switch (parse_path(path).kind) {
    case PrefixKind::kUnc:
    case PrefixKind::kDevice:
    case PrefixKind::kVerbatim:
    case PrefixKind::kVerbatimUnc:
      return true;
    default:
      return false;
  }
}

bool is_volume_root(std::string_view path) {
  common::WindowsPath p = parse_path(path);
  if (p.kind == PrefixKind::kNone || p.kind == PrefixKind::kDevice || p.kind == PrefixKind::kVerbatim) {
    return false;
  }
  return split_components(p).empty();
}

bool path_is_within(std::string_view path, std::string_view dir) {
  auto comparable = [](std::string_view p) {
    if (parse_path(p).kind == PrefixKind::kVerbatimDisk) p.remove_prefix(kVerbatimPrefix.size());
    return common::to_lower_ascii(path_key(p));
  };
  std::string inner = comparable(path);
  std::string outer = comparable(dir);
  if (!outer.empty() && outer.back() == '\\') outer.pop_back();
  return inner == outer ||
         (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '\\');
}

std::optional<std::string> join_listed_name(std::string_view dir, std::string_view name) {
  if (is_plain_safe_name(name)) return join_path(dir, name);
  common::WindowsPath p = parse_path(dir);
  std::string base;
  if (p.kind == PrefixKind::kVerbatimDisk) {
    base = std::string(dir);
  } else if (p.kind == PrefixKind::kDrive && p.has_root) {
    // The verbatim form is taken literally: a ".." the system would have resolved cannot be carried over.
    for (std::string_view part : split_components(p)) {
      if (part == "..") return std::nullopt;
    }
    base = std::string(kVerbatimPrefix) + path_key(dir);
  } else {
    return std::nullopt;
  }
  if (!base.ends_with('\\')) base.push_back('\\');
  return base + std::string(name);
}

bool is_path_separator(char c) { return common::is_windows_separator(c); }

bool is_absolute_path(std::string_view path) {
  common::WindowsPath p = parse_path(path);
  switch (p.kind) {
    case PrefixKind::kNone:
      return false;
    case PrefixKind::kDrive:
      return p.has_root;
    default:
      // UNC, device and verbatim prefixes always name a root of their own.
      return true;
  }
}

std::string join_path(std::string_view base, std::string_view tail) {
  common::WindowsPath t = parse_path(tail);
  if (t.kind != PrefixKind::kNone) return std::string(tail);
  if (!tail.empty() && is_path_separator(tail[0])) {
    common::WindowsPath b = parse_path(base);
    return std::string(b.prefix) + std::string(tail);
  }
  std::string out(base);
  common::WindowsPath b = parse_path(base);
  bool bare_drive = b.kind == PrefixKind::kDrive && !b.has_root && b.rest.empty();
  if (!out.empty() && !is_path_separator(out.back()) && !bare_drive) out.push_back('\\');
  out.append(tail);
  return out;
}

std::string shorten_verbatim_path(std::string_view path) {
  constexpr size_t kMaxPlainPathUnits = 260;  // MAX_PATH: beyond it only the verbatim form reaches the file
  common::WindowsPath p = parse_path(path);
  if (p.kind != PrefixKind::kVerbatimDisk || !p.has_root) return std::string(path);
  std::string_view rest = p.rest;
  if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  // Every name between backslashes, empty ones included: the plain form would drop an empty name.
  for (size_t i = 0; !rest.empty() && i <= rest.size();) {
    const size_t end = std::min(rest.find('\\', i), rest.size());
    const std::string_view name = rest.substr(i, end - i);
    if (name == "." || name == ".." || !is_plain_safe_name(name)) return std::string(path);
    i = end + 1;
  }
  if (utf16_units(path) > kMaxPlainPathUnits) return std::string(path);
  return std::string(path.substr(kVerbatimPrefix.size()));
}

std::string normalize_path_lexically(std::string_view path) {
  common::WindowsPath p = parse_path(path);
  if (p.verbatim()) return std::string(path);
  std::vector<std::string> names;
  common::WindowsPathNames parts(p);
  while (auto part = parts.next()) {
    if (*part == ".") continue;
    if (*part == "..") {
      // A relative path keeps the ".." it cannot resolve; a rooted one stays at its root.
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
      } else if (!p.has_root && p.kind == PrefixKind::kNone) {
        names.emplace_back("..");
      }
      continue;
    }
    std::string name(*part);
    if (name.back() == '.' && !name.ends_with("..")) name.pop_back();
    names.push_back(std::move(name));
  }
  const bool trailing_separator = !p.rest.empty() && p.separates(p.rest.back());
  if (!names.empty() && !trailing_separator) {
    std::string& last = names.back();
    if (last != "..") {
      while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
      if (last.empty()) names.pop_back();
    }
  }
  std::string out(p.prefix);
  if (p.kind != PrefixKind::kDrive) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  if (p.has_root) out.push_back('\\');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.push_back('\\');
    out += names[i];
  }
  if (trailing_separator && !names.empty()) out.push_back('\\');
  return out;
}

std::string parent_path(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return std::string(path);
  // The root separator stays: "C:" alone would name the drive's current folder.
  const common::WindowsPath p = parse_path(path);
  const size_t root_end = path.size() - p.rest.size();
  return std::string(path.substr(0, std::max(cut, root_end)));
}

std::string_view last_name(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::vector<std::string> path_prefixes(std::string_view path) {
  common::WindowsPath p = parse_path(path);
  std::string current(path.substr(0, path.size() - p.rest.size()));
  std::vector<std::string> out;
  for (std::string_view part : split_components(p)) {
    if (!current.empty() && !is_path_separator(current.back())) current.push_back('\\');
    current.append(part);
    out.push_back(current);
  }
  return out;
}

std::string path_key(std::string_view path) {
  common::WindowsPath p = parse_path(path);
  std::string key;
  switch (p.kind) {
    case PrefixKind::kDrive:
    case PrefixKind::kVerbatimDisk:
      key = common::to_upper_ascii(p.prefix);  // "C:" or "\\?\C:": only the drive letter is a letter
      break;
    default:
      key = std::string(p.prefix);
      if (!p.verbatim()) {
        for (char& c : key) {
          if (c == '/') c = '\\';
        }
      }
  }
  if (p.has_root) key.push_back('\\');
  bool first = true;
  for (std::string_view part : split_components(p)) {
    if (!first) key.push_back('\\');
    key.append(part);
    first = false;
  }
  return key;
}

}  // namespace sandbox
