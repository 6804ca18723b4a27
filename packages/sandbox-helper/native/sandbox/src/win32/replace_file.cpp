#include "win32/replace_file.h"

#include <cstdio>
#include <utility>

#include "os_error.h"
#include "os_random.h"
#include "utf8.h"
#include "win32/error_codes.h"

#ifdef _WIN32
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "win_handle.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace sandbox {

namespace {

// 1, 2, 4, ... 64 ms, then 100 ms: 26 pauses, 2027 ms in all. Long enough for every reader of this program
// (which holds the file for the time of one small read) and for a launch that runs beside seven others; short
// enough that a file somebody keeps open for good fails the launch with its error rather than hanging it.
constexpr int kBusyTries = 26;
constexpr std::chrono::milliseconds kLongestPause{100};

std::string temporary_sibling(const std::string& path) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(common::os_random_u64()));
  return path + suffix;
}

}  // namespace

ReplaceTry classify_replace_error(std::uint32_t code) {
  switch (code) {
    case 0:
      return ReplaceTry::kDone;
    case win32_error::kAccessDenied:
    case win32_error::kSharingViolation:
    case win32_error::kLockViolation:
      return ReplaceTry::kBusy;
    case win32_error::kInvalidFunction:
    case win32_error::kNotSupported:
    case win32_error::kInvalidParameter:
    case win32_error::kCallNotImplemented:
      return ReplaceTry::kUnsupported;
    default:
      return ReplaceTry::kFailed;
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

#ifdef _WIN32

namespace {

// FILE_RENAME_INFO in its extended form, with the flags word that older SDK headers lack.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // in bytes
  WCHAR file_name[1];
};
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::vector<std::uint8_t> posix_rename_info(const std::wstring& target) {
  const size_t name_bytes = target.size() * sizeof(WCHAR);
  std::vector<std::uint8_t> buffer(offsetof(RenameInfoEx, file_name) + name_bytes + sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<DWORD>(name_bytes);
  std::memcpy(info->file_name, target.data(), name_bytes);
  return buffer;
}

std::uint32_t last_error_unless(BOOL ok) { return ok ? 0 : GetLastError(); }

}  // namespace

std::optional<std::string> read_shared_file(const std::string& path) {
  std::wstring wide = common::wtf8_to_wstring(path);
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  common::UniqueHandle file(
      CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, got);
  }
}

common::Status replace_file_contents(const std::string& path, std::string_view bytes) {
  const std::wstring target = common::wtf8_to_wstring(path);
  const std::wstring temporary = common::wtf8_to_wstring(temporary_sibling(path));
  // DELETE access: the POSIX rename is made through this handle. Read sharing: once renamed, the file is the
  // one readers open while this handle is still about to close, and it is whole by then.
  common::UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return common::fail(common::last_os_error_text());
  auto discard = [&](std::string text) {
    file.reset();
    DeleteFileW(temporary.c_str());
    return common::fail(std::move(text));
  };
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return discard(common::last_os_error_text());
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.get())) return discard(common::last_os_error_text());

  std::vector<std::uint8_t> info = posix_rename_info(target);
  const ReplaceSteps steps{
      .posix_rename =
          [&] {
            return last_error_unless(
                SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info.data(), static_cast<DWORD>(info.size())));
          },
      .legacy_move =
          [&] {
            file.reset();  // the older rename moves the file by name, which our own open handle would block
            return last_error_unless(
                MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
          },
      .pause = [](std::chrono::milliseconds pause) { Sleep(static_cast<DWORD>(pause.count())); },
  };
  if (std::uint32_t code = replace_with_retries(steps); code != 0) {
    return discard(common::os_error_text(static_cast<DWORD>(code)));
  }
  return {};
}

#else

std::optional<std::string> read_shared_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

// A rename over an open file always succeeds here, so there is nothing to try again.
common::Status replace_file_contents(const std::string& path, std::string_view bytes) {
  const std::string temporary = temporary_sibling(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return common::fail(common::last_os_error_text());
  auto discard = [&](std::string text) {
    ::unlink(temporary.c_str());
    return common::fail(std::move(text));
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = common::last_os_error_text();
      ::close(fd);
      return discard(std::move(text));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    std::string text = common::last_os_error_text();
    ::close(fd);
    return discard(std::move(text));
  }
  if (::close(fd) != 0) return discard(common::last_os_error_text());
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return discard(common::last_os_error_text());
  return {};
}

#endif

}  // namespace sandbox
