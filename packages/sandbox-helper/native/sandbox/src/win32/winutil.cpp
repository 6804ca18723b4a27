/*
 * Reads Windows path syntax as plain text and puts file and environment access behind one Host.
 * parse_path splits a path into a prefix kind (drive, UNC, device or one of three verbatim forms),
 * the prefix text, a root flag and the rest. split_components cuts the rest into names, and the
 * comparison, joining, shortening and key helpers all build on those two. On POSIX builds
 * PosixFileSystem maps drive letters to folders under a root directory, so the same Windows paths
 * can be exercised there. On Windows the adapters call the wide Win32 functions through WTF-8
 * conversions, and system_host hands every caller the same Host.
 */
#include "win32/winutil.h"

#include <algorithm>
#include <iostream>

#include "os_error.h"
#include "unicode.h"
#include "utf8.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include "os_path.h"
#include "win_handle.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

extern char** environ;
#endif

namespace sandbox {
namespace {

enum class PrefixKind { kNone, kDrive, kUnc, kVerbatim, kVerbatimDisk, kVerbatimUnc, kDevice };

struct ParsedPath {
  PrefixKind kind = PrefixKind::kNone;
  std::string_view prefix;  // the prefix text as written
  bool has_root = false;    // a separator follows the prefix (or starts a path without one)
  std::string_view rest;    // everything after the prefix and the root separator
};

bool is_verbatim(PrefixKind k) {
  return k == PrefixKind::kVerbatim || k == PrefixKind::kVerbatimDisk || k == PrefixKind::kVerbatimUnc;
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the text up to the next separator; verbatim texts only know the backslash.
size_t component_end(std::string_view s, size_t from, bool backslash_only) {
  size_t i = from;
  while (i < s.size() && !(backslash_only ? s[i] == '\\' : is_path_separator(s[i]))) ++i;
  return i;
}

// "C:\a\b" gives kDrive, prefix "C:", a root and rest "a\b". "C:a" gives kDrive with no root.
// "\\srv\share\x" gives kUnc with prefix "\\srv\share" and rest "x". A path with none of these
// prefixes gives kNone. Verbatim forms are recognised only by exact text, and inside them forward
// slashes are name characters.
ParsedPath parse_path(std::string_view p) {
  ParsedPath out;
  size_t pos = 0;
  if (p.substr(0, kVerbatimPrefix.size()) == kVerbatimPrefix) {
    std::string_view after = p.substr(4);
    // After the verbatim prefix, "UNC\" introduces a server and a share, each ending at the next
    // backslash; offset 8 is where the server name starts.
    if (after.size() >= 4 && (after.substr(0, 4) == "UNC\\")) {
      size_t server_end = component_end(p, 8, /*backslash_only=*/true);
      size_t share_end = server_end < p.size() ? component_end(p, server_end + 1, true) : server_end;
      out.kind = PrefixKind::kVerbatimUnc;
      pos = share_end;
    } else if (after.size() >= 2 && is_drive_letter(after[0]) && after[1] == ':') {
      out.kind = PrefixKind::kVerbatimDisk;
      // The prefix here is the verbatim prefix plus the drive letter and colon, six characters in
      // all.
      pos = 6;
    } else {
      out.kind = PrefixKind::kVerbatim;
      // Any other verbatim path takes the text up to the next backslash as its prefix.
      pos = component_end(p, 4, true);
    }
    out.prefix = p.substr(0, pos);
    // Verbatim paths are not collapsed, so only one backslash counts as the root; a doubled one
    // leaves an empty first name, which split_components drops.
    if (pos < p.size() && p[pos] == '\\') {
      out.has_root = true;
      ++pos;
    }
    out.rest = p.substr(pos);
    return out;
  }
  // Two leading separators of either kind start a device prefix when followed by "." and a
  // separator, and a UNC server and share otherwise. A missing share leaves the prefix at the
  // server alone.
  if (p.size() >= 2 && is_path_separator(p[0]) && is_path_separator(p[1])) {
    if (p.size() >= 4 && p[2] == '.' && is_path_separator(p[3])) {
      out.kind = PrefixKind::kDevice;
      pos = component_end(p, 4, false);
    } else {
      size_t server_end = component_end(p, 2, false);
      size_t share_end = server_end < p.size() ? component_end(p, server_end + 1, false) : server_end;
      out.kind = PrefixKind::kUnc;
      pos = share_end;
    }
  } else if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') {
    out.kind = PrefixKind::kDrive;
    pos = 2;
  }
  out.prefix = p.substr(0, pos);
  if (pos < p.size() && is_path_separator(p[pos])) {
    out.has_root = true;
    while (pos < p.size() && is_path_separator(p[pos])) ++pos;
  }
  out.rest = p.substr(pos);
  return out;
}

// The loop runs up to and including rest.size(), so the last name is taken even without a trailing
// separator. Empty names from doubled or trailing separators are dropped, and ".." is always kept.
// For example, "a\.\b\" gives "a", "b" in plain form and "a", ".", "b" in verbatim form.
std::vector<std::string_view> split_components(std::string_view rest, bool verbatim) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t end = component_end(rest, i, verbatim);
    std::string_view part = rest.substr(i, end - i);
    // A verbatim path is taken literally by the system, so its "." components are names like any other.
    if (!part.empty() && (verbatim || part != ".")) parts.push_back(part);
    i = end + 1;
  }
  return parts;
}

// UTF-16 length of UTF-8 (or WTF-8) text: four-byte sequences need a surrogate pair.
size_t utf16_units(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is not a continuation byte, adding two for lead bytes of 0xF0 and up:
  // "é" counts 1 and a four-byte emoji counts 2.
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Only the text before the first dot, with trailing spaces removed, is compared
// case-insensitively. "nul.txt", "Con .log" and "com1" match; "COM", "COM10" and "nullx" do not.
bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper = ascii_upper(stem);
  if (upper == "AUX" || upper == "NUL" || upper == "PRN" || upper == "CON" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    // ascii_upper leaves bytes above 0x7F unchanged, so the two-byte digits below are compared
    // exactly as written.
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
  // The length is measured in UTF-16 units, so 255 ASCII characters pass and 256 fail, and 128
  // four-byte characters count 256 and also fail.
  constexpr size_t kMaxNameUnits = 255;
  if (name.empty() || !common::is_valid_utf8(name) || utf16_units(name) > kMaxNameUnits) return false;
  for (unsigned char c : name) {
    // The bytes are unsigned, so the lead and continuation bytes of UTF-8 never fall under the
    // 0x20 control check.
    if (c < 0x20 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // Names rejected from here on include "a.", "a " and, through the device test, "aux.txt".
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_reserved_device_name(name);
}

bool names_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::to_lower_ascii(a) == common::to_lower_ascii(b);
}

// Only a tail of the suffix's length is compared with names_equal, so a suffix longer than the
// name never matches.
bool name_ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && names_equal(name.substr(name.size() - suffix.size()), suffix);
}

// Only drive, verbatim disk and prefix-less paths count as local; a UNC share, a device or any
// other verbatim form is reported.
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

// True for "C:\", a bare "C:", "\\srv\share" and the verbatim form of "C:\". Because "." names
// vanish in split_components, "C:\." is also a root, while "C:\a\.." is not. Device, other
// verbatim and prefix-less paths never count.
bool is_volume_root(std::string_view path) {
  ParsedPath p = parse_path(path);
  if (p.kind == PrefixKind::kNone || p.kind == PrefixKind::kDevice || p.kind == PrefixKind::kVerbatim) {
    return false;
  }
  return split_components(p.rest, is_verbatim(p.kind)).empty();
}

// The check is purely textual: both sides go through path_key and case folding, and ".." is not
// resolved. "C:\Work\a" lies within "c:/work/". "C:\x" lies within "C:\", whose outer key shrinks
// to "c:". "C:\workshop" is not within "C:\work", because the next character must be a backslash.
bool path_is_within(std::string_view path, std::string_view dir) {
  auto comparable = [](std::string_view p) {
    // Removing the verbatim prefix turns a verbatim disk path into a plain drive path, so both
    // spellings give the same key.
    if (parse_path(p).kind == PrefixKind::kVerbatimDisk) p.remove_prefix(kVerbatimPrefix.size());
    return common::to_lower_ascii(path_key(p));
  };
  std::string inner = comparable(path);
  std::string outer = comparable(dir);
  if (!outer.empty() && outer.back() == '\\') outer.pop_back();
  return inner == outer ||
         (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '\\');
}

// A name that the plain form would alter can only be reached through a verbatim path, and such a
// path is built here only from verbatim disk paths or drive paths with a root. "C:\w" with "aux"
// gives the verbatim prefix followed by "C:\w\aux", and with "ok.txt" it gives "C:\w\ok.txt"
// through join_path. A UNC or relative dir with "aux" gives none.
std::optional<std::string> join_listed_name(std::string_view dir, std::string_view name) {
  if (is_plain_safe_name(name)) return join_path(dir, name);
  ParsedPath p = parse_path(dir);
  std::string base;
  if (p.kind == PrefixKind::kVerbatimDisk) {
    base = std::string(dir);
  } else if (p.kind == PrefixKind::kDrive && p.has_root) {
    // The verbatim form is taken literally: a ".." the system would have resolved cannot be carried over.
    for (std::string_view part : split_components(p.rest, /*verbatim=*/false)) {
      if (part == "..") return std::nullopt;
    }
    // path_key uppercases the drive letter, turns slashes into backslashes and drops "." and empty
    // names, all of which the verbatim form would otherwise take literally.
    base = std::string(kVerbatimPrefix) + path_key(dir);
  } else {
    return std::nullopt;
  }
  if (!base.ends_with('\\')) base.push_back('\\');
  return base + std::string(name);
}

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

// A rooted path without a drive, such as "\a", and a drive-relative "C:a" are both not absolute.
bool is_absolute_path(std::string_view path) {
  ParsedPath p = parse_path(path);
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

// A tail with any prefix, even "D:x", is returned as it is. A tail starting with a separator keeps
// only the base's prefix, so "C:\a" with "\b" gives "C:\b". Otherwise a backslash goes between the
// two, except after a separator or a bare "C:", giving "C:\a\b" or "C:b". An empty tail gives the
// base with a backslash added.
std::string join_path(std::string_view base, std::string_view tail) {
  ParsedPath t = parse_path(tail);
  if (t.kind != PrefixKind::kNone) return std::string(tail);
  if (!tail.empty() && is_path_separator(tail[0])) {
    ParsedPath b = parse_path(base);
    return std::string(b.prefix) + std::string(tail);
  }
  std::string out(base);
  ParsedPath b = parse_path(base);
  bool bare_drive = b.kind == PrefixKind::kDrive && !b.has_root && b.rest.empty();
  if (!out.empty() && !is_path_separator(out.back()) && !bare_drive) out.push_back('\\');
  out.append(tail);
  return out;
}

// The verbatim prefix is dropped only for a verbatim disk path with a root in which every name
// passes is_plain_safe_name and is neither "." nor "..", and whose whole text, prefix included, is
// at most 260 UTF-16 units. An empty name from a doubled backslash keeps the long form. One
// trailing backslash is ignored, so the drive root itself shortens to "C:\".
std::string shorten_verbatim_path(std::string_view path) {
  constexpr size_t kMaxPlainPathUnits = 260;  // MAX_PATH: beyond it only the verbatim form reaches the file
  ParsedPath p = parse_path(path);
  if (p.kind != PrefixKind::kVerbatimDisk || !p.has_root) return std::string(path);
  std::string_view rest = p.rest;
  if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (!rest.empty()) {
    size_t i = 0;
    while (i <= rest.size()) {
      size_t end = component_end(rest, i, /*backslash_only=*/true);
      std::string_view name = rest.substr(i, end - i);
      if (name == "." || name == ".." || !is_plain_safe_name(name)) return std::string(path);
      i = end + 1;
    }
  }
  if (utf16_units(path) > kMaxPlainPathUnits) return std::string(path);
  return std::string(path.substr(kVerbatimPrefix.size()));
}

// Each entry extends the previous one by one name, starting from the prefix and root text.
// "C:\a\b" gives "C:\a" and then "C:\a\b", and a volume root gives none. Plain "." names are
// skipped, and ".." is kept.
std::vector<std::string> path_prefixes(std::string_view path) {
  ParsedPath p = parse_path(path);
  bool verbatim = is_verbatim(p.kind);
  std::string current(path.substr(0, path.size() - p.rest.size()));
  std::vector<std::string> out;
  for (std::string_view part : split_components(p.rest, verbatim)) {
    if (!current.empty() && !is_path_separator(current.back())) current.push_back('\\');
    current.append(part);
    out.push_back(current);
  }
  return out;
}

// The key does not depend on spelling details: the drive letter is uppercased, slashes become
// backslashes outside verbatim paths, runs of separators collapse, and "." and trailing separators
// vanish. "c:/a//./b/" gives "C:\a\b". The case of other names and of UNC prefixes is kept.
std::string path_key(std::string_view path) {
  ParsedPath p = parse_path(path);
  bool verbatim = is_verbatim(p.kind);
  std::string key;
  switch (p.kind) {
    case PrefixKind::kDrive:
      key = ascii_upper(p.prefix.substr(0, 1)) + ":";
      break;
    case PrefixKind::kVerbatimDisk:
      key = std::string(kVerbatimPrefix) + ascii_upper(p.prefix.substr(4, 1)) + ":";
      break;
    default:
      key = std::string(p.prefix);
      if (!verbatim) {
        for (char& c : key) {
          if (c == '/') c = '\\';
        }
      }
  }
  if (p.has_root) key.push_back('\\');
  bool first = true;
  for (std::string_view part : split_components(p.rest, verbatim)) {
    if (!first) key.push_back('\\');
    key.append(part);
    first = false;
  }
  return key;
}

// Only the letters a to z change; the bytes of multi-byte characters stay as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

#ifndef _WIN32
// ---- POSIX view ---------------------------------------------------------------------------------------------

namespace {

common::Error errno_error(int code) { return common::Error(common::os_error_text(code)); }

// Closes a POSIX descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A negative descriptor, as left by a failed open, is never closed.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// write may store fewer bytes than asked, so the loop resumes after them, and it retries a call
// interrupted by a signal.
common::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(errno_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A symbolic link is reported as a reparse point with the symlink tag. is_directory follows the
// link with stat, so a dangling link or a link to a file reads as not a directory.
EntryInfo info_from_stat(const struct stat& link_st, const std::string& native) {
  EntryInfo info;
  if (S_ISLNK(link_st.st_mode)) {
    info.is_reparse_point = true;
    info.reparse_tag = kReparseTagSymlink;
    struct stat target {};
    info.is_directory = ::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  } else {
    info.is_directory = S_ISDIR(link_st.st_mode);
  }
  return info;
}

}  // namespace

// Drive paths map under root_ by letter: with root_ "/mnt", "c:\w\x" becomes "/mnt/C/w/x". Other
// prefixed paths go under root_ followed by "/UNC/", with only their rest appended. A rooted path
// without a prefix starts at "/", and a relative path stays relative. Backslashes become slashes.
std::string PosixFileSystem::to_native(std::string_view path) const {
  ParsedPath p = parse_path(path);
  std::string out;
  if (p.kind == PrefixKind::kDrive || p.kind == PrefixKind::kVerbatimDisk) {
    char letter = ascii_upper(p.prefix.substr(p.kind == PrefixKind::kDrive ? 0 : 4, 1))[0];
    out = root_ + (root_.ends_with('/') ? "" : "/") + letter + "/";
  } else if (p.kind != PrefixKind::kNone) {
    out = root_ + "/UNC/";
  } else if (p.has_root) {
    out = "/";
  }
  for (char c : p.rest) out.push_back(c == '\\' ? '/' : c);
  return out;
}

std::optional<EntryInfo> PosixFileSystem::metadata(const std::string& path, bool follow_links) {
  std::string native = to_native(path);
  struct stat st {};
  int rc = follow_links ? ::stat(native.c_str(), &st) : ::lstat(native.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return info_from_stat(st, native);
}

common::Status PosixFileSystem::list_dir(const std::string& path,
                                         const std::function<bool(const DirEntry&)>& visit) {
  std::string native = to_native(path);
  DIR* dir = ::opendir(native.c_str());
  if (dir == nullptr) return common::fail(errno_error(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  // Entries that cannot be read with lstat are skipped. A false from visit stops the listing,
  // which still counts as success. Each name is flagged as valid or invalid UTF-8 rather than
  // dropped.
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = native + "/" + std::string(name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    DirEntry entry{std::string(name), common::is_valid_utf8(name), info_from_stat(st, child)};
    if (!visit(entry)) break;
  }
  return {};
}

common::Result<std::string> PosixFileSystem::read_file(const std::string& path) {
  Fd fd(::open(to_native(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return common::fail(errno_error(errno));
  std::string out;
  // Reads 64 KiB at a time until read returns 0, retrying calls interrupted by a signal.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(errno_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Both the path and root_ are resolved with realpath, and the result must then be root/X or
// root/X/... with X a drive letter. With root "/mnt", "/mnt/C/w" gives the verbatim prefix and
// "C:\w", "/mnt/C" alone gives the prefix and "C:\", and "/mnt/CD" fails. The letter keeps the
// case found on disk.
common::Result<std::string> PosixFileSystem::canonicalize(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(to_native(path).c_str(), resolved) == nullptr) return common::fail(errno_error(errno));
  char root[PATH_MAX];
  if (::realpath(root_.c_str(), root) == nullptr) return common::fail(errno_error(errno));
  std::string_view full = resolved;
  std::string base = root;
  if (!base.ends_with('/')) base.push_back('/');
  // Only the drive folders under the root map back to Windows paths.
  if (!full.starts_with(base) || full.size() < base.size() + 1 || !is_drive_letter(full[base.size()]) ||
      (full.size() > base.size() + 1 && full[base.size() + 1] != '/')) {
    return common::fail("path lies outside the mapped drives");
  }
  std::string out = std::string(kVerbatimPrefix) + full[base.size()] + ":\\";
  std::string_view rest = full.substr(std::min(full.size(), base.size() + 2));
  for (char c : rest) out.push_back(c == '/' ? '\\' : c);
  return out;
}

common::Status PosixFileSystem::create_dir_all(const std::string& path) {
  std::error_code ec;
  // create_directories also succeeds when the directory already exists, so only real failures
  // reach the error.
  std::filesystem::create_directories(to_native(path), ec);
  if (ec) return common::fail(errno_error(ec.value()));
  return {};
}

common::Status PosixFileSystem::write_file(const std::string& path, std::string_view bytes) {
  // The file is created with mode 0666 less the process umask, and truncated if it already exists.
  Fd fd(::open(to_native(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return common::fail(errno_error(errno));
  return write_all(fd.get(), bytes);
}

common::Status PosixFileSystem::append_file(const std::string& path, std::string_view bytes) {
  Fd fd(::open(to_native(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) return common::fail(errno_error(errno));
  return write_all(fd.get(), bytes);
}

common::Status PosixFileSystem::remove_file(const std::string& path) {
  if (::unlink(to_native(path).c_str()) != 0) return common::fail(errno_error(errno));
  return {};
}

namespace {

class PosixEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  }
  std::vector<std::string> entries() override {
    std::vector<std::string> out;
    // Entries that are not valid UTF-8 are left out rather than failing the whole list.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (common::is_valid_utf8(*e)) out.emplace_back(*e);
    }
    return out;
  }
  // This environment has no profile folder, so callers always get none here.
  std::optional<std::string> profile_folder() override { return std::nullopt; }
};

}  // namespace

// The statics are built on the first call and shared by every later caller; with root "/", drive C
// maps to "/C".
Host& system_host() {
  static PosixFileSystem fs("/");
  static PosixEnvironment env;
  static Host host{fs, env, std::cerr};
  return host;
}

#else
// ---- Win32 adapters -----------------------------------------------------------------------------------------

namespace {

// WTF-8 lets names with unpaired UTF-16 surrogates round-trip. Such text is not valid UTF-8, which
// is why callers test is_valid_utf8 after narrow.
std::wstring wide(std::string_view utf8) { return common::wtf8_to_wstring(utf8); }
std::string narrow(std::wstring_view utf16) { return common::utf16_to_wtf8(utf16); }

common::Error last_error() { return common::Error(common::os_error_text(GetLastError())); }

// For paths that workspace content may name (a ".git" file's pointer, say): should one lead to a pipe server,
// it may identify the launcher but not act as it.
constexpr DWORD kNamedByContent = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// The reparse tag is kept only when the reparse bit is set, so a non-zero tag always comes with
// is_reparse_point.
EntryInfo info_from_attributes(DWORD attributes, DWORD reparse_tag) {
  EntryInfo info;
  info.is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.reparse_tag = info.is_reparse_point ? reparse_tag : 0;
  return info;
}

class WinFileSystem : public FileSystem {
 public:
  std::optional<EntryInfo> metadata(const std::string& path, bool follow_links) override {
    std::wstring w = wide(path);
    if (follow_links) {
      // Opening the entry resolves every link on the way, as the system does for any other use of the path.
      common::UniqueHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | kNamedByContent, nullptr));
      if (!h) return std::nullopt;
      BY_HANDLE_FILE_INFORMATION fi{};
      if (!GetFileInformationByHandle(h.get(), &fi)) return std::nullopt;
      // The handle describes the final target, so the reparse bit is cleared and no tag is
      // reported. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
      return info_from_attributes(fi.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0);
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    DWORD tag = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // The tag is only reported by a listing; the entry itself is not opened.
      WIN32_FIND_DATAW fd{};
      HANDLE find = FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
      if (find == INVALID_HANDLE_VALUE) return std::nullopt;
      FindClose(find);
      // For a reparse point, dwReserved0 in the find data holds its tag.
      tag = fd.dwReserved0;
    }
    return info_from_attributes(data.dwFileAttributes, tag);
  }

  common::Status list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) override {
    // join_path appends "\*" so that FindFirstFileExW lists the directory's contents;
    // FindExInfoBasic leaves short names unfilled.
    std::wstring pattern = wide(join_path(path, "*"));
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return common::fail(last_error());
    struct Closer {
      HANDLE h;
      ~Closer() { FindClose(h); }
    } closer{find};
    // The first entry, already read by FindFirstFileExW, reaches visit before FindNextFileW asks
    // for more. A false from visit ends the listing with success.
    do {
      std::wstring_view name = fd.cFileName;
      // In a do-while, continue still evaluates FindNextFileW, so "." and ".." are skipped without
      // ending the loop.
      if (name == L"." || name == L"..") continue;
      std::string utf8 = narrow(name);
      DirEntry entry{utf8, common::is_valid_utf8(utf8), info_from_attributes(fd.dwFileAttributes, fd.dwReserved0)};
      if (!visit(entry)) break;
    } while (FindNextFileW(find, &fd));
    return {};
  }

  common::Result<std::string> read_file(const std::string& path) override {
    common::UniqueHandle h(CreateFileW(wide(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | kNamedByContent, nullptr));
    if (!h) return common::fail(last_error());
    std::string out;
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return common::fail(last_error());
      if (n == 0) return out;
      out.append(buf, n);
    }
  }

  common::Result<std::string> canonicalize(const std::string& path) override {
    auto canonical = common::canonicalize(common::os_path(path));
    if (!canonical) return common::fail(std::move(canonical.error()));
    return narrow(canonical->native());
  }

  // The path itself is tried first, and the code walks up only on ERROR_PATH_NOT_FOUND. For
  // "C:\a\b" with neither level present, it recurses to "C:\a", creates it, then retries "C:\a\b".
  // An existing path succeeds only if it is a directory.
  common::Status create_dir_all(const std::string& path) override {
    std::wstring w = wide(path);
    if (CreateDirectoryW(w.c_str(), nullptr)) return {};
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
      return common::fail(common::os_error_text(err));
    }
    if (err != ERROR_PATH_NOT_FOUND) return common::fail(common::os_error_text(err));
    // Make the parent first, then retry this level once.
    ParsedPath p = parse_path(path);
    size_t cut = path.find_last_of("\\/");
    // The climb stops when the last separator lies inside the prefix or root: "C:\a" cuts at 2,
    // which is below 3, so a missing drive root is reported instead of recursed into.
    if (cut == std::string::npos || cut < p.prefix.size() + (p.has_root ? 1 : 0)) {
      return common::fail(common::os_error_text(err));
    }
    if (auto parent = create_dir_all(path.substr(0, cut)); !parent) return parent;
    // ERROR_ALREADY_EXISTS on the retry counts as success, which covers the directory appearing
    // between the two attempts.
    if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
    return common::fail(last_error());
  }

  common::Status write_file(const std::string& path, std::string_view bytes) override {
    // CREATE_ALWAYS truncates an existing file or creates a new one.
    common::UniqueHandle h(CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return common::fail(last_error());
    return write_all(h.get(), bytes);
  }

  common::Status append_file(const std::string& path, std::string_view bytes) override {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of the file at that moment.
    common::UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // OPEN_ALWAYS creates the file when it is missing, so the first append starts it.
    if (!h) return common::fail(last_error());
    return write_all(h.get(), bytes);
  }

  common::Status remove_file(const std::string& path) override {
    if (!DeleteFileW(wide(path).c_str())) return common::fail(last_error());
    return {};
  }

 private:
  static common::Status write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD n = 0;
      // WriteFile takes a DWORD count, so at most 2^30 bytes go per call, and the loop advances by
      // the count actually written.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return common::fail(last_error());
      bytes.remove_prefix(n);
    }
    return {};
  }
};

class WinEnvironment : public Environment {
 public:
  // The first call returns the size including the terminator, so "abc" gives n 4; a result of 0
  // there means the variable is unset. The second call then returns the length without the
  // terminator, 3 for "abc", and that length is what is kept.
  std::optional<std::string> get(const std::string& name) override {
    std::wstring w = wide(name);
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    SetLastError(ERROR_SUCCESS);  // an empty value also returns 0
    DWORD got = GetEnvironmentVariableW(w.c_str(), value.data(), n);
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // A value that grew between the two calls makes the second call return a new required size of
    // at least n, and the value is given up as none.
    if (got >= n) return std::nullopt;  // changed between the two calls
    value.resize(got);
    std::string text = narrow(value);
    if (!common::is_valid_utf8(text)) return std::nullopt;
    return text;
  }

  std::vector<std::string> entries() override {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return out;
    // The block is a run of NUL-terminated strings ended by an empty one, and each step moves past
    // one string and its terminator.
    for (const wchar_t* p = block; *p != L'\0';) {
      std::wstring_view entry(p);
      std::string text = narrow(entry);
      if (common::is_valid_utf8(text)) out.push_back(std::move(text));
      p += entry.size() + 1;
    }
    // The block is freed only after the walk, and the strings copied into out do not depend on it.
    FreeEnvironmentStringsW(block);
    return out;
  }

  std::optional<std::string> profile_folder() override {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
    // The buffer is freed on failure too; CoTaskMemFree accepts the null it may still hold.
    if (hr != S_OK) {
      CoTaskMemFree(path);
      return std::nullopt;
    }
    std::string out = narrow(std::wstring_view(path, static_cast<size_t>(lstrlenW(path))));
    CoTaskMemFree(path);
    return out;
  }
};

}  // namespace

// As on POSIX, one file system, one environment and std::cerr are built on first use and shared by
// every caller.
Host& system_host() {
  static WinFileSystem fs;
  static WinEnvironment env;
  static Host host{fs, env, std::cerr};
  return host;
}

#endif

}  // namespace sandbox
