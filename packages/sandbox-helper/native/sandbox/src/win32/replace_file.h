// Small files that several launcher processes read and replace at once (the capability-SID file): a reader sees
// the old content or the new one, never half of one, and a reader does not make a replacement fail.
//
//   if (auto put = sandbox::replace_file_contents(path, text); !put) return common::fail(std::move(put.error()));
//
// The new content goes to a fresh temporary file beside the old one, is forced to stable storage and is then
// renamed over it with common::File::replace, which on Windows tries the rename again for about two seconds
// while readers hold the old file (see replace_retry.h). Readers open files through common::File, with every
// kind of sharing, so that they stand in the way of a replacement as little as the system allows.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace sandbox {

// Replaces the file's whole content as described above. The error is the I/O error's text; no temporary file
// is left behind.
common::Status replace_file_contents(const std::string& path, std::string_view bytes);

}  // namespace sandbox
