// Paths as the programs take them in and give them out: text on the command line (UTF-8 on Linux, WTF-8
// carrying the UTF-16 of Windows), std::filesystem::path inside.
//
//   auto dir = common::canonicalize(common::os_path(argument));   // "\\?\C:\work" on Windows
//   if (auto text = common::path_text(*dir)) print(*text);         // nothing when not valid Unicode
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace common {

// The path named by an argument's text.
std::filesystem::path os_path(std::string_view text);

// The reverse of os_path, for libraries that take paths as char strings: the bytes as they are on Linux,
// WTF-8 on Windows. Unlike path_text it never fails and never replaces anything, so the library reaches the
// same file; it is no text for messages (path_display is).
std::string os_path_text(const std::filesystem::path& path);

// Whether the path names the same place from any current directory: on Windows also the \\?\ and \\.\ forms
// and UNC paths, which the standard library's is_absolute does not always take as absolute.
bool is_absolute_path(const std::filesystem::path& path);

// The path as Unicode text, unchanged; nothing when it is not valid Unicode (a lone surrogate on Windows,
// invalid UTF-8 on Linux).
std::optional<std::string> path_text(const std::filesystem::path& path);

// The path for messages: invalid sequences shown as U+FFFD.
std::string path_display(const std::filesystem::path& path);

// The path in debug form: between double quotes, each backslash and double quote escaped with a backslash.
std::string path_debug(const std::filesystem::path& path);

// The process's current directory. The error is the system's own, as everywhere here (the standard library's
// is an errno value on Windows as well, which names a different message).
Result<std::filesystem::path> current_directory();

// The absolute path with every link, "." and ".." resolved; on Windows the extended-length form that begins
// with \\?\. The error is the system's message for why it cannot be resolved.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

}  // namespace common
