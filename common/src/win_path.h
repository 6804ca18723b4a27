// Paths parsed by the Windows rules on every host, so that the Linux tests and the Windows programs read a path
// alike (std::filesystem::path parses by the host's rules). Both the file-type filter and the sandbox's path
// rules read paths through this one parse; what each then keeps is their own policy.
//
//   common::WindowsPath p = common::parse_windows_path("\\\\?\\C:\\w\\.git");   // kVerbatimDisk "\\?\C:"
//   common::WindowsPathNames names(p);
//   while (auto name = names.next()) { ... }                                    // "w", ".git"
//
// A path is an optional prefix, an optional root separator and names:
// - prefixes: a drive ("C:"); a network share ("\\server\share", either separator); a local device ("\\.\COM1",
//   and "\\?" followed by a forward slash, which the system normalises like "\\.\"); a verbatim form: "\\?\C:",
//   "\\?\UNC\server\share" or "\\?\anything", written with backslashes only.
// - both "/" and "\" separate, except after a verbatim prefix, where only "\" does and the rest is taken
//   literally. In other paths repeated separators count as one.
// Paths are byte strings (UTF-8 or WTF-8); nothing here checks them as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace common {

enum class WindowsPrefixKind { kNone, kDrive, kUnc, kDevice, kVerbatim, kVerbatimDisk, kVerbatimUnc };

// The prefix that marks a verbatim path: the system takes the rest literally.
inline constexpr std::string_view kWindowsVerbatimPrefix = "\\\\?\\";

bool is_windows_separator(char c);
bool is_windows_drive_letter(char c);  // ASCII letters only

struct WindowsPath {
  WindowsPrefixKind kind = WindowsPrefixKind::kNone;
  std::string_view prefix;  // the prefix as written; empty for kNone
  bool has_root = false;    // a separator follows the prefix (or starts a path without one)
  std::string_view rest;    // after the prefix and the root: all root separators of a plain path, one of a
                            // verbatim path (a second one starts an empty name there)

  bool verbatim() const {
    return kind == WindowsPrefixKind::kVerbatim || kind == WindowsPrefixKind::kVerbatimDisk ||
           kind == WindowsPrefixKind::kVerbatimUnc;
  }
  bool separates(char c) const { return c == '\\' || (!verbatim() && c == '/'); }
};

WindowsPath parse_windows_path(std::string_view path);

// The names of a parsed path in order: the texts between separators, empty ones passed over. "." and ".."
// are names here; whether a "." counts is the caller's rule.
class WindowsPathNames {
 public:
  explicit WindowsPathNames(const WindowsPath& path) : rest_(path.rest), verbatim_(path.verbatim()) {}

  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool verbatim_;
  std::size_t pos_ = 0;
};

}  // namespace common
