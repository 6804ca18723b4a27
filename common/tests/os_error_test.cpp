/*
 * Checks that os_error_text turns an OS error code into the system's message followed by " (os
 * error N)", and that last_os_error_text reads the thread's current error: SetLastError on
 * Windows, errno elsewhere. On Windows the message wording can vary between systems, so only its
 * shape is checked. On POSIX the exact strings are compared.
 */
#include "os_error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace common {
namespace {

#ifdef _WIN32

bool ends_with(const std::string& text, std::string_view suffix) {
  // The size comparison runs first, so text.size() - suffix.size() is never taken when text is
  // shorter and cannot wrap around.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The customer bit marks application-defined codes; the system never has a message for them.
constexpr DWORD kCodeWithoutMessage = 0x20000001;

TEST(OsErrorTest, SystemMessageWithCode) {
  const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
  const std::string_view suffix = " (os error 2)";
  ASSERT_TRUE(ends_with(text, suffix)) << text;
  const std::string message = text.substr(0, text.size() - suffix.size());
  ASSERT_FALSE(message.empty());
  // The message must have no line break and no trailing space left before the code is added.
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(message.back(), ' ') << text;
  EXPECT_EQ(message.rfind("Unknown error", 0), std::string::npos) << text;
  // The same code passed as int and as DWORD must give identical text.
  EXPECT_EQ(os_error_text(static_cast<int>(ERROR_FILE_NOT_FOUND)), text);
  EXPECT_EQ(os_error_text(static_cast<DWORD>(ERROR_FILE_NOT_FOUND)), text);
}

TEST(OsErrorTest, CodeWithoutMessage) {
  // 0x20000001 is printed in decimal as 536870913. With no system message, the generic "Unknown
  // error" text is used instead.
  EXPECT_EQ(os_error_text(kCodeWithoutMessage), "Unknown error (os error 536870913)");
}

TEST(OsErrorTest, LastErrorIsRead) {
  SetLastError(ERROR_ACCESS_DENIED);
  const std::string text = last_os_error_text();
  EXPECT_EQ(text, os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(ends_with(text, " (os error 5)")) << text;
}

#else

TEST(OsErrorTest, SystemMessageWithCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  // An unknown code keeps the C library's fallback text, which already holds the number, and the
  // suffix repeats it.
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(OsErrorTest, LastErrorIsRead) {
  errno = ENOENT;
  EXPECT_EQ(last_os_error_text(), "No such file or directory (os error 2)");
}

#endif

}  // namespace
}  // namespace common
