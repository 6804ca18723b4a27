// The launcher's rules for Windows path texts, on top of common::parse_windows_path: joining, the lexical form
// the system reads, verbatim forms, names as the file system compares them, and which paths may reach another
// machine or a device.
//
//   auto root = sandbox::join_path("C:\\w", ".git");                         // "C:\w\.git"
//   if (sandbox::path_is_within(root, workspace)) { ... }
//
// Paths are UTF-8 text (WTF-8 where a name holds an unpaired surrogate) in Windows notation on every host, so
// the rules behave the same in native tests as on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win_path.h"

namespace sandbox {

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

}  // namespace sandbox
