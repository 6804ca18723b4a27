// The POSIX view of the Windows file system that the native build runs the launcher's decisions against.
//
//   sandbox::PosixFileSystem fs("/tmp/machine");                      // C:\w is /tmp/machine/C/w
//   auto info = fs.metadata("C:\\w\\link", /*follow_links=*/false);   // a symbolic link: a name surrogate
//
// Built only where the host is POSIX (CMake picks host_posix.cpp or host_win32.cpp), so the tests keep the
// same Windows paths on both builds.
#pragma once

#include <string>
#include <string_view>

#include "win32/host.h"

namespace sandbox {

// A real directory tree seen through Windows paths: "C:\a\b" and "\\?\C:\a\b" are <root>/C/a/b; a relative
// path stays relative to the current directory. Symbolic links show as name-surrogate reparse points.
class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(std::string root) : root_(std::move(root)) {}

  // The POSIX path that a Windows path stands for.
  std::string to_native(std::string_view path) const;

  std::optional<EntryInfo> metadata(const std::string& path, bool follow_links) override;
  common::Status list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) override;
  common::Result<std::string> read_file(const std::string& path) override;
  common::Result<std::string> read_file_head(const std::string& path, std::size_t max_bytes) override;
  common::Result<std::string> canonicalize(const std::string& path) override;
  common::Status create_dir_all(const std::string& path) override;
  common::Status write_file(const std::string& path, std::string_view bytes) override;
  common::Status append_file(const std::string& path, std::string_view bytes) override;
  common::Status replace_file(const std::string& path, std::string_view bytes) override;
  common::Status remove_file(const std::string& path) override;
  common::Status remove_link(const std::string& path) override;

 private:
  std::string root_;
};

}  // namespace sandbox
