/*
 * Turns operating-system error codes and paths into text for messages, and draws random bytes from
 * the system. On Windows, the wide text from FormatMessageW and from native paths goes through
 * utf16_to_utf8. Elsewhere, strerror_r and native paths give bytes directly. error_text and
 * error_code_text share the trailing-white-space trim and the " (os error N)" suffix.
 */
#include "os_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace pellum::os {
namespace {

// System messages can end in a line break; trimming keeps the suffix on the same line as the text.
void trim_trailing_white_space(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
}

#ifdef _WIN32
std::string utf16_to_utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  // The first call, with no buffer, only measures. The second fills a string of exactly that size.
  // A failed measure gives 0 bytes and an empty string.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}
#endif

}  // namespace

std::string error_text(int code) {
  std::string message;
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length != 0 && buffer != nullptr) message = utf16_to_utf8(buffer, static_cast<int>(length));
  if (buffer != nullptr) LocalFree(buffer);
  // A failed lookup leaves the message empty, so the bare number stands in for it.
  if (message.empty()) message = "Unknown error " + std::to_string(static_cast<DWORD>(code));
#else
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be the buffer.
  message = strerror_r(code, buffer, sizeof buffer);
#endif
  trim_trailing_white_space(message);
  return message + " (os error " + std::to_string(code) + ")";
}

int last_error_code() {
#ifdef _WIN32
  return static_cast<int>(GetLastError());
#else
  return errno;
#endif
}

std::string error_code_text(const std::error_code& ec) {
  // System-category codes go through error_text, so on Windows their text comes from
  // FormatMessageW. Other categories use their own message.
  if (ec.category() == std::system_category()) return error_text(ec.value());
  std::string message = ec.message();
  trim_trailing_white_space(message);
  return message + " (os error " + std::to_string(ec.value()) + ")";
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
#ifdef _WIN32
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    std::fputs("the operating system's random source failed\n", stderr);
    std::abort();
  }
#else
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, and EINTR is retried, so the loop runs until all
  // eight bytes are filled.
  while (filled < sizeof value) {
    ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("the operating system's random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
#endif
  return value;
}

std::string display_path(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  return utf16_to_utf8(wide.data(), static_cast<int>(wide.size()));
#else
  // The native bytes are returned as they are, without any check that they are UTF-8.
  return path.native();
#endif
}

std::string debug_path(const std::filesystem::path& path) {
  std::string text = display_path(path);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // For example, C:\a"b becomes "C:\\a\"b" with its quotes.
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace pellum::os
