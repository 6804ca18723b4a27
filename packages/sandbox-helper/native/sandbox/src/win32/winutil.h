// Windows path texts and the two seams through which the launcher reads the machine: a file-system view and
// an environment lookup. Decisions take these interfaces, so they run unchanged against the Win32 adapters
// (host_win32.cpp), a POSIX adapter over a real directory (host_posix.h), or a fake that can hold junctions.
//
//   sandbox::Host& host = sandbox::system_host();
//   auto root = sandbox::join_path("C:\\w", ".git");            // "C:\w\.git"
//   if (auto info = host.fs.metadata(root, /*follow_links=*/false); info && info->is_directory) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "win_path.h"

namespace sandbox {

// ---- Windows path texts ------------------------------------------------------------------------------------
// Paths are UTF-8 text (WTF-8 where a name holds an unpaired surrogate) in Windows notation on every host, so
// the rules below behave the same in native tests as on Windows. Prefixes, roots and names are read by
// common::parse_windows_path, as the file-type filter reads them; the rules below are the launcher's on top.

// The prefix that marks a verbatim path: the system takes the rest literally.
inline constexpr std::string_view kVerbatimPrefix = common::kWindowsVerbatimPrefix;

bool is_path_separator(char c);

// True for a drive, UNC, verbatim or device prefix together with a root separator. "\x" (root without drive)
// and "C:x" (drive without root) are relative: both depend on the process's current drive or directory.
bool is_absolute_path(std::string_view path);

// Appends `tail` to `base` the way the platform joins paths: an absolute tail, or one with a drive prefix,
// replaces `base`; a tail with a root but no drive keeps only the drive of `base`.
std::string join_path(std::string_view base, std::string_view tail);

// The path as the system reads a plain (not verbatim) path before it looks at any name: repeated separators
// made one, "." dropped, ".." taking away the name before it without looking at it (never the prefix or root),
// a name's last single dot and the last name's trailing dots and spaces dropped. A verbatim path is returned as
// is. Checks on a path text must run on this form: the system never sees "x" in "C:\w\x\..\out".
std::string normalize_path_lexically(std::string_view path);

// "\\?\C:\a\b" becomes "C:\a\b" when the plain form names the same file; every other path is returned as is.
std::string shorten_verbatim_path(std::string_view path);

// The path without its last name, and that name: "C:\\w\\.git" gives "C:\\w" and ".git". Text only: no name is looked
// at.
std::string parent_path(std::string_view path);
std::string_view last_name(std::string_view path);

// The paths from the first component after the root down to the path itself: "C:\a\b" gives "C:\a" and
// "C:\a\b". "." components are left out; the texts keep the path's own spelling.
std::vector<std::string> path_prefixes(std::string_view path);

// The identity of a path in a path set: separators, "." components and a trailing separator do not count,
// nor does the letter case of the drive letter. A verbatim path and its plain form stay different.
std::string path_key(std::string_view path);

// Names as the file system compares them: ASCII letters without case, every other byte exactly.
bool names_equal(std::string_view a, std::string_view b);
bool name_ends_with(std::string_view name, std::string_view suffix);

// A name that the system would change or read as a device in a plain path: trailing dot or space, a reserved
// device name (CON, COM0 to COM9, COM¹ to COM³, CONIN$, ...), a forbidden character, or not valid Unicode.
bool is_plain_safe_name(std::string_view name);

// UNC, device ("\\.\") and verbatim paths other than a verbatim drive path: opening one may reach another
// machine or a pipe server, which then sees the opener's identity.
bool names_network_or_device(std::string_view path);

// A drive root ("C:\", "\\?\C:\") or the root of a UNC share.
bool is_volume_root(std::string_view path);

// Whether `path` is `dir` or lies below it, comparing as the file system does (ASCII letters without case;
// the verbatim prefix of a drive path ignored). Both are expected absolute and free of "." and "..".
bool path_is_within(std::string_view path, std::string_view dir);

// The path of an entry named `name` in `dir` as a listing reported it. A name that a plain path would change
// is joined in verbatim form, so that the entry itself is meant; none when `dir` has no verbatim form.
std::optional<std::string> join_listed_name(std::string_view dir, std::string_view name);

// ---- File-system view --------------------------------------------------------------------------------------

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
// Set in the tags of symbolic links, junctions and mount points: entries that stand for another name.
inline constexpr std::uint32_t kReparseTagNameSurrogateBit = 0x20000000;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;

struct EntryInfo {
  bool is_directory = false;
  bool is_reparse_point = false;
  std::uint32_t reparse_tag = 0;

  // A symbolic link, junction or mount point.
  bool is_name_surrogate() const { return is_reparse_point && (reparse_tag & kReparseTagNameSurrogateBit) != 0; }
  bool is_plain_directory() const { return is_directory && !is_name_surrogate(); }
  bool is_plain_file() const { return !is_directory && !is_name_surrogate(); }
};

struct DirEntry {
  std::string name;             // last component; WTF-8 when not valid Unicode
  bool name_is_unicode = true;  // false when the name holds an unpaired surrogate
  EntryInfo info;               // as the listing reports it, without opening the entry
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The entry's kind; with follow_links false a link is described itself. None when it cannot be read.
  virtual std::optional<EntryInfo> metadata(const std::string& path, bool follow_links) = 0;
  // Calls `visit` for each entry of the directory ("." and ".." excluded, unreadable entries skipped) in
  // listing order until it returns false. Fails only when the listing cannot be opened.
  virtual common::Status list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) = 0;
  virtual common::Result<std::string> read_file(const std::string& path) = 0;
  // At most the first `max_bytes` bytes of a regular file; a directory, device, pipe or FIFO is an error and is
  // never waited on. For files the command may have written, whose size it chose.
  virtual common::Result<std::string> read_file_head(const std::string& path, std::size_t max_bytes) = 0;
  // The final absolute path with links resolved, in verbatim form ("\\?\C:\...").
  virtual common::Result<std::string> canonicalize(const std::string& path) = 0;
  // Creates the directory and every missing parent; an existing directory is fine.
  virtual common::Status create_dir_all(const std::string& path) = 0;
  // Creates or truncates the file and writes `bytes`; other processes may read, write and delete meanwhile.
  virtual common::Status write_file(const std::string& path, std::string_view bytes) = 0;
  // Appends `bytes` to the end of the file (created when missing) in a single write, so that appends of other
  // processes never land inside them.
  virtual common::Status append_file(const std::string& path, std::string_view bytes) = 0;
  // Replaces the file's whole content through a new file renamed over it (replace_file.h): a concurrent reader
  // sees the old content or the new one, never half of one, and no temporary file is left behind.
  virtual common::Status replace_file(const std::string& path, std::string_view bytes) = 0;
  virtual common::Status remove_file(const std::string& path) = 0;
};

// ---- Environment -------------------------------------------------------------------------------------------

class Environment {
 public:
  virtual ~Environment() = default;

  // The process's variable; none when absent or not valid Unicode.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // Whether the variable is set at all: with the empty value, or one that is not valid Unicode, too.
  virtual bool present(const std::string& name) = 0;
  // Every "name=value" entry of the process environment that is valid Unicode, in the order of the block.
  virtual std::vector<std::string> entries() = 0;
  // The user's profile folder (WTF-8, unpaired surrogates kept); none when the system has none.
  virtual std::optional<std::string> profile_folder() = 0;
};

// What the launcher reads and writes outside itself.
struct Host {
  FileSystem& fs;
  Environment& env;
  std::ostream& err;  // the launcher's standard error
};

// The running process's machine: Win32 adapters on Windows (host_win32.cpp); elsewhere the POSIX view of
// host_posix.h rooted at "/" and the process environment, which has no profile folder (host_posix.cpp).
Host& system_host();

}  // namespace sandbox
