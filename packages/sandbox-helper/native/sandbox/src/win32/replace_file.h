// Small files that several launcher processes read and replace at once (the capability-SID file): a reader sees
// the old content or the new one, never half of one, and a reader does not make a replacement fail.
//
//   auto content = sandbox::read_shared_file(path);                  // none when missing or unreadable
//   if (auto put = sandbox::replace_file_contents(path, text); !put) return common::fail(std::move(put.error()));
//
// The new content goes to a fresh temporary file beside the old one and is then renamed over it. On Windows a
// rename over a file that someone holds open fails with a sharing or access error: with POSIX semantics
// (Windows 10 1607 and later, NTFS) only readers without delete sharing block it, with the older rename every
// reader does, and Wine knows only the older rename. Readers here hold the file for a moment, so the rename is
// tried again for about two seconds before the error is given up to the caller. What to try next is decided by
// replace_with_retries from error codes alone, so that it is tested without the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace sandbox {

// ---- Portable decisions ------------------------------------------------------------------------------------

// How one try at renaming the new file over the old one ended, from its Win32 error code.
enum class ReplaceTry {
  kDone,         // 0
  kBusy,         // someone holds the old file: access denied, sharing or lock violation; worth another try
  kUnsupported,  // the rename with POSIX semantics is not known here (older system, other file system, Wine)
  kFailed,       // anything else: trying again would not help
};
ReplaceTry classify_replace_error(std::uint32_t code);

// The pause before busy try number `busy_tries` + 1 (0-based): 1 ms, doubling up to 100 ms; none once the
// pauses add up to about two seconds, when the error stands.
std::optional<std::chrono::milliseconds> busy_pause(int busy_tries);

struct ReplaceSteps {
  std::function<std::uint32_t()> posix_rename;  // the rename with POSIX semantics: 0 or the Win32 error code
  std::function<std::uint32_t()> legacy_move;   // the older rename, the same way
  std::function<void(std::chrono::milliseconds)> pause;
};

// Tries the POSIX rename, falls back to the older one for good when the former is unsupported, and tries again
// after a pause while the old file is busy. 0, or the code of the last try.
std::uint32_t replace_with_retries(const ReplaceSteps& steps);

// ---- System ------------------------------------------------------------------------------------------------

// The whole file, opened with read, write and delete sharing so that it never stands in the way of a
// replacement; none when it is missing or cannot be read.
std::optional<std::string> read_shared_file(const std::string& path);

// Replaces the file's whole content as described above. The error is the I/O error's text; no temporary file
// is left behind.
common::Status replace_file_contents(const std::string& path, std::string_view bytes);

}  // namespace sandbox
