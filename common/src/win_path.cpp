/*
 * Splits a path by the Windows rules into a prefix, an optional root and the rest.
 * parse_windows_path recognises the prefix by fixed offsets and by name_end and share_end, then
 * takes the root separators. WindowsPathNames walks the rest with the same name_end, so the parse
 * and the walk agree on which characters separate.
 */
#include "win_path.h"

namespace common {
namespace {

// Position of the first separator at or after `from` (or the end); verbatim texts only know the backslash.
std::size_t name_end(std::string_view p, std::size_t from, bool verbatim) {
  while (from < p.size() && !(p[from] == '\\' || (!verbatim && p[from] == '/'))) ++from;
  return from;
}

// End of "server\share" starting at `from`: two names, the second one possibly missing.
std::size_t share_end(std::string_view p, std::size_t from, bool verbatim) {
  const std::size_t server = name_end(p, from, verbatim);
  // When the server name runs to the end, the share is missing and the prefix ends after the
  // server.
  return server < p.size() ? name_end(p, server + 1, verbatim) : server;
}

}  // namespace

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }
bool is_windows_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

WindowsPath parse_windows_path(std::string_view p) {
  WindowsPath out;
  std::size_t pos = 0;
  if (p.starts_with(kWindowsVerbatimPrefix)) {
    const std::string_view after = p.substr(kWindowsVerbatimPrefix.size());
    if (after.starts_with("UNC\\")) {
      out.kind = WindowsPrefixKind::kVerbatimUnc;
      // Offset 8 skips "\\?\UNC\", so the share starts right after it.
      pos = share_end(p, 8, /*verbatim=*/true);
    } else if (after.size() >= 2 && is_windows_drive_letter(after[0]) && after[1] == ':') {
      out.kind = WindowsPrefixKind::kVerbatimDisk;
      // Offset 6 ends the prefix just after the drive colon in "\\?\C:".
      pos = 6;
    } else {
      out.kind = WindowsPrefixKind::kVerbatim;
      // Any other verbatim prefix runs through its first name: in "\\?\abc\d" the prefix is
      // "\\?\abc".
      pos = name_end(p, 4, /*verbatim=*/true);
    }
  } else if (p.size() >= 2 && is_windows_separator(p[0]) && is_windows_separator(p[1])) {
    // "\\." or "\\?" stands alone or is followed by a separator. "\\?/" arrives here, because the
    // verbatim prefix needs a backslash.
    if (p.size() >= 3 && (p[2] == '.' || p[2] == '?') && (p.size() == 3 || is_windows_separator(p[3]))) {
      out.kind = WindowsPrefixKind::kDevice;
      pos = p.size() == 3 ? 3 : name_end(p, 4, /*verbatim=*/false);
    } else {
      out.kind = WindowsPrefixKind::kUnc;
      pos = share_end(p, 2, /*verbatim=*/false);
    }
  } else if (p.size() >= 2 && is_windows_drive_letter(p[0]) && p[1] == ':') {
    out.kind = WindowsPrefixKind::kDrive;
    pos = 2;
  }
  out.prefix = p.substr(0, pos);
  if (pos < p.size() && out.separates(p[pos])) {
    out.has_root = true;
    ++pos;
    if (!out.verbatim()) {
      while (pos < p.size() && out.separates(p[pos])) ++pos;
    }
  }
  out.rest = p.substr(pos);
  return out;
}

std::optional<std::string_view> WindowsPathNames::next() {
  while (pos_ < rest_.size()) {
    const std::size_t start = pos_;
    const std::size_t end = name_end(rest_, start, verbatim_);
    // Steps past the separator. Repeated separators give empty spans, which the loop passes over
    // instead of returning.
    pos_ = end + 1;
    if (end > start) return rest_.substr(start, end - start);
  }
  return std::nullopt;
}

}  // namespace common
