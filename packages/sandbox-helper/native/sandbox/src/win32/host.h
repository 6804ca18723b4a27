// The two seams through which the launcher reads and writes the machine: a file-system view and an environment
// lookup, with its standard error beside them. Decisions take these interfaces, so they run unchanged against
// the Win32 adapters (host_win32.cpp), a POSIX adapter over a real directory (host_posix.h), or a fake that can
// hold junctions.
//
//   sandbox::Host& host = sandbox::system_host();
//   if (auto info = host.fs.metadata("C:\\w\\.git", /*follow_links=*/false); info && info->is_directory) { ... }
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

namespace sandbox {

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
  // Removes the entry when it is a link (symbolic link, junction or mount point) itself, never what it leads to;
  // any other entry is left alone and is an error.
  virtual common::Status remove_link(const std::string& path) = 0;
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
