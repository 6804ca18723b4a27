#include "os_path.h"

#include <system_error>

#include "os_error.h"
#include "utf8.h"

#ifdef _WIN32
#include <windows.h>

#include "win_handle.h"
#else
#include <cerrno>
#include <climits>
#include <cstdlib>
#endif

namespace common {

#ifdef _WIN32
namespace {

// The path that a Win32 call writes into a buffer it is handed, as GetCurrentDirectoryW and
// GetFinalPathNameByHandleW do: `fill(buffer, size)` returns the path's length when it fits, the size it needs
// when it does not, and 0 on failure.
template <class Fill>
Result<std::filesystem::path> path_written_by(Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(last_os_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);
  }
}

}  // namespace
#endif

std::filesystem::path os_path(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(wtf8_to_wstring(text));
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string os_path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return utf16_to_wtf8(std::wstring_view(path.native()));
#else
  return path.native();
#endif
}

bool is_absolute_path(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& text = path.native();
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) return true;
  return text.size() >= 3 && text[1] == L':' && separator(text[2]);
#else
  return path.is_absolute();
#endif
}

std::optional<std::string> path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return utf16_to_utf8(std::wstring_view(path.native()));
#else
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

std::string path_display(const std::filesystem::path& path) {
#ifdef _WIN32
  return utf16_to_utf8_lossy(std::wstring_view(path.native()));
#else
  return utf8_lossy(path.native());
#endif
}

std::string path_debug(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path_display(path)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::filesystem::path> current_directory() {
#ifdef _WIN32
  return path_written_by([](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); });
#else
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(os_error_text(ec.value()));
  return cwd;
#endif
}

Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
#ifdef _WIN32
  // Opening the file and asking for its final name resolves links the way the system does and yields the
  // extended-length form; FILE_FLAG_BACKUP_SEMANTICS lets directories open too. A pipe server reached through
  // the path may identify the caller but not act as it.
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  UniqueHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, kFlags, nullptr));
  if (!file) return fail(last_os_error_text());
  return path_written_by([&](wchar_t* buffer, DWORD size) {
    return GetFinalPathNameByHandleW(file.get(), buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
#else
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error_text(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
#endif
}

}  // namespace common
