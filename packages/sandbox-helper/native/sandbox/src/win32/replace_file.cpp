/*
 * Writes the bytes to a temporary file beside the target and syncs it, then renames it over the
 * target. A failed write or sync removes the temporary first.
 */
#include "win32/replace_file.h"

#include <utility>

#include "os_file.h"
#include "os_path.h"

namespace sandbox {

common::Status replace_file_contents(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target = common::os_path(path);
  auto file = common::File::create_temporary(target);
  if (!file) return common::fail(std::move(file.error()));
  common::Status written = file->write_all(bytes);
  if (written) written = file->sync();
  if (!written) {
    const std::filesystem::path temporary = file->path();
    *file = common::File();
    (void)common::remove_file(temporary);
    return written;
  }
  return std::move(*file).replace(target);
}

}  // namespace sandbox
