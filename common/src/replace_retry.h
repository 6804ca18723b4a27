// What File::replace tries next on Windows, decided from Win32 error codes alone so that it is tested on every
// system without the system.
//
//   std::uint32_t code = common::replace_with_retries({.posix_rename = ..., .legacy_move = ..., .pause = ...});
//
// On Windows a rename over a file that someone holds open fails with a sharing or access error: with POSIX
// semantics (Windows 10 1607 and later, NTFS) only readers without delete sharing block it, with the older
// rename every reader does, and Wine knows only the older rename. Readers of the files replaced this way hold
// them for a moment, so the rename is tried again for about two seconds before the error is given up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace common {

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

}  // namespace common
