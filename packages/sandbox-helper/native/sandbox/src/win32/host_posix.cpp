// The host of the native build: a POSIX directory tree seen through Windows paths, and the process environment.
#include "win32/host_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "os_error.h"
#include "os_file.h"
#include "unicode.h"
#include "utf8.h"
#include "win32/path_rules.h"
#include "win32/replace_file.h"
#include "win_path.h"

// The process environment array, which PosixEnvironment::entries() walks until its null
// terminator.
extern char** environ;

namespace sandbox {

namespace {

// Wraps the system's text for an errno value, such as the errno left by opendir or realpath, in an
// Error.
common::Error errno_error(int code) { return common::Error(common::os_error_text(code)); }

// Expects an lstat result, so a symbolic link is seen as itself and reported as a symlink reparse
// point. Its is_directory comes from following it with stat, so a link to a directory counts as a
// directory and a dangling link does not.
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

// Drive paths and verbatim disk paths map to root_/<upper-case letter>/. Any other prefixed form
// goes under root_/UNC/. A rooted path without a prefix starts at "/", and a relative one stays
// relative. Backslashes in the remainder become slashes.
std::string PosixFileSystem::to_native(std::string_view path) const {
  common::WindowsPath p = common::parse_windows_path(path);
  std::string out;
  if (p.kind == common::WindowsPrefixKind::kDrive || p.kind == common::WindowsPrefixKind::kVerbatimDisk) {
    // A verbatim disk prefix has four characters before its drive letter, so the letter sits at
    // index 4. Upper-casing makes "c:" and "C:" the same folder.
    char letter = common::to_upper_ascii(p.prefix[p.kind == common::WindowsPrefixKind::kDrive ? 0 : 4]);
    // With root "/" this yields "/C/" rather than "//C/".
    out = root_ + (root_.ends_with('/') ? "" : "/") + letter + "/";
  } else if (p.kind != common::WindowsPrefixKind::kNone) {
    out = root_ + "/UNC/";
  } else if (p.has_root) {
    out = "/";
  }
  for (char c : p.rest) out.push_back(c == '\\' ? '/' : c);
  return out;
}

// stat follows links and lstat does not. Any failure, absence included, gives nullopt.
std::optional<EntryInfo> PosixFileSystem::metadata(const std::string& path, bool follow_links) {
  std::string native = to_native(path);
  struct stat st {};
  int rc = follow_links ? ::stat(native.c_str(), &st) : ::lstat(native.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return info_from_stat(st, native);
}

// The Closer struct closes the stream on every return. A visitor that returns false ends the walk
// early, and the walk still succeeds.
common::Status PosixFileSystem::list_dir(const std::string& path,
                                         const std::function<bool(const DirEntry&)>& visit) {
  std::string native = to_native(path);
  DIR* dir = ::opendir(native.c_str());
  if (dir == nullptr) return common::fail(errno_error(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = native + "/" + std::string(name);
    struct stat st {};
    // An entry removed between readdir and lstat is skipped and does not fail the listing.
    if (::lstat(child.c_str(), &st) != 0) continue;
    // A name that is not valid UTF-8 is still passed on, with its validity flag false.
    DirEntry entry{std::string(name), common::is_valid_utf8(name), info_from_stat(st, child)};
    if (!visit(entry)) break;
  }
  return {};
}

common::Result<std::string> PosixFileSystem::read_file(const std::string& path) {
  return common::read_file(to_native(path));
}

common::Result<std::string> PosixFileSystem::read_file_head(const std::string& path, std::size_t max_bytes) {
  return common::read_regular_file_head(to_native(path), max_bytes);
}

// Both paths are resolved, so a root reached through links still matches. With root "/m" and
// resolved "/m/C/w/x", base is "/m/", the letter is 'C' and the next byte is '/', giving
// kVerbatimPrefix + "C:\w\x".
common::Result<std::string> PosixFileSystem::canonicalize(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(to_native(path).c_str(), resolved) == nullptr) return common::fail(errno_error(errno));
  char root[PATH_MAX];
  if (::realpath(root_.c_str(), root) == nullptr) return common::fail(errno_error(errno));
  std::string_view full = resolved;
  std::string base = root;
  if (!base.ends_with('/')) base.push_back('/');
  // Only the drive folders under the root map back to Windows paths.
  if (!full.starts_with(base) || full.size() < base.size() + 1 || !common::is_windows_drive_letter(full[base.size()]) ||
      (full.size() > base.size() + 1 && full[base.size() + 1] != '/')) {
    return common::fail("path lies outside the mapped drives");
  }
  std::string out = std::string(kVerbatimPrefix) + full[base.size()] + ":\\";
  // When resolved is exactly "/m/C", the min keeps substr at the end and the result is just the
  // drive root.
  std::string_view rest = full.substr(std::min(full.size(), base.size() + 2));
  for (char c : rest) out.push_back(c == '/' ? '\\' : c);
  return out;
}

common::Status PosixFileSystem::create_dir_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(to_native(path), ec);
  if (ec) return common::fail(errno_error(ec.value()));
  return {};
}

common::Status PosixFileSystem::write_file(const std::string& path, std::string_view bytes) {
  return common::write_file(to_native(path), common::FileMode::kCreateTruncate, bytes);
}

common::Status PosixFileSystem::append_file(const std::string& path, std::string_view bytes) {
  return common::write_file(to_native(path), common::FileMode::kAppend, bytes);
}

common::Status PosixFileSystem::replace_file(const std::string& path, std::string_view bytes) {
  return replace_file_contents(to_native(path), bytes);
}

common::Status PosixFileSystem::remove_file(const std::string& path) {
  return common::remove_file(to_native(path));
}

// Judging by lstat and then calling unlink removes the link itself and never what it points to.
common::Status PosixFileSystem::remove_link(const std::string& path) {
  const std::string native = to_native(path);
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return common::fail(errno_error(errno));
  if (!S_ISLNK(st.st_mode)) return common::fail("not a link");
  if (::unlink(native.c_str()) != 0) return common::fail(errno_error(errno));
  return {};
}

namespace {

// get hides values that are not valid UTF-8, while present reports every set variable, including
// those. This host has no profile folder.
class PosixEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  }
  bool present(const std::string& name) override { return std::getenv(name.c_str()) != nullptr; }
  std::vector<std::string> entries() override {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (common::is_valid_utf8(*e)) out.emplace_back(*e);
    }
    return out;
  }
  std::optional<std::string> profile_folder() override { return std::nullopt; }
};

}  // namespace

// The function-local statics are built once, on the first call. With root "/", "C:\w" maps to
// "/C/w", and diagnostics go to std::cerr.
Host& system_host() {
  static PosixFileSystem fs("/");
  static PosixEnvironment env;
  static Host host{fs, env, std::cerr};
  return host;
}

}  // namespace sandbox
