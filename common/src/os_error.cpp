#include "os_error.h"

#include <cstdint>

#include "unicode.h"

#ifdef _WIN32
#include <windows.h>

#include "utf8.h"
#include "win_handle.h"
#else
#include <cerrno>
#include <cstring>
#endif

namespace common {
namespace {

std::string with_code(std::string_view message, std::int32_t code) {
  std::string text(trim_end_white_space(message));
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

#ifdef _WIN32

// Codes with this bit set are NTSTATUS values carried in a Win32 error; their messages live in ntdll.
constexpr DWORD kFacilityNtBit = 0x10000000;

std::string system_message(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  HMODULE source = nullptr;
  if (code & kFacilityNtBit) {
    source = GetModuleHandleW(L"ntdll.dll");
    if (source != nullptr) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      code &= ~kFacilityNtBit;
    }
  }
  LocalMemory<wchar_t> buffer;
  // With ALLOCATE_BUFFER the "buffer" argument is where FormatMessageW stores the pointer it allocated.
  const DWORD length = FormatMessageW(flags, source, code, /*dwLanguageId=*/0,
                                      reinterpret_cast<LPWSTR>(buffer.receive()), /*nSize=*/0, nullptr);
  if (length == 0 || !buffer) return "Unknown error";
  return utf16_to_utf8_lossy(std::wstring_view(buffer.get(), length));
}

#else

// strerror_r comes in two shapes; overloading on the return type picks whichever the C library declares.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* result, const char*) { return result; }

std::string system_message(int code) {
  constexpr std::size_t kMessageBufferSize = 256;  // longer than any glibc message
  char buffer[kMessageBufferSize] = {};
  const char* message = strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
  if (message == nullptr) return "Unknown error " + std::to_string(code);
  return message;
}

#endif

}  // namespace

#ifdef _WIN32

std::string os_error_text(unsigned long code) {
  return with_code(system_message(code), static_cast<std::int32_t>(code));
}

std::string os_error_text(int code) { return os_error_text(static_cast<unsigned long>(static_cast<DWORD>(code))); }

std::string last_os_error_text() { return os_error_text(static_cast<unsigned long>(GetLastError())); }

#else

std::string os_error_text(int code) { return with_code(system_message(code), code); }

std::string last_os_error_text() { return os_error_text(errno); }

#endif

}  // namespace common
