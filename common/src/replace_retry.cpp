#include "replace_retry.h"

#include "win32_error.h"

namespace common {
namespace {

// 1, 2, 4, ... 64 ms, then 100 ms: 26 pauses, 2027 ms in all. Long enough for every reader of these files
// (which holds the file for the time of one small read) and for a launch that runs beside seven others; short
// enough that a file somebody keeps open for good fails with its error rather than hanging.
constexpr int kBusyTries = 26;
constexpr std::chrono::milliseconds kLongestPause{100};

}  // namespace

ReplaceTry classify_replace_error(std::uint32_t code) {
  switch (code) {
    case 0: return ReplaceTry::kDone;
    case win32_error::kAccessDenied:
    case win32_error::kSharingViolation:
    case win32_error::kLockViolation: return ReplaceTry::kBusy;
    case win32_error::kInvalidFunction:
    case win32_error::kNotSupported:
    case win32_error::kInvalidParameter:
    case win32_error::kCallNotImplemented: return ReplaceTry::kUnsupported;
    default: return ReplaceTry::kFailed;
  }
}

std::optional<std::chrono::milliseconds> busy_pause(int busy_tries) {
  if (busy_tries < 0 || busy_tries >= kBusyTries) return std::nullopt;
  if (busy_tries >= 7) return kLongestPause;
  return std::chrono::milliseconds{1 << busy_tries};
}

std::uint32_t replace_with_retries(const ReplaceSteps& steps) {
  bool posix = true;
  int busy_tries = 0;
  for (;;) {
    const std::uint32_t code = posix ? steps.posix_rename() : steps.legacy_move();
    const ReplaceTry outcome = classify_replace_error(code);
    if (outcome == ReplaceTry::kDone) return 0;
    if (posix && outcome == ReplaceTry::kUnsupported) {
      posix = false;  // the system will not learn it within this run
      continue;
    }
    if (outcome != ReplaceTry::kBusy) return code;
    auto pause = busy_pause(busy_tries++);
    if (!pause) return code;
    steps.pause(*pause);
  }
}

}  // namespace common
