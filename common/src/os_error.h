// The text users see for an operating-system error code, in the form both programs print it:
// the system's own message, then " (os error N)".
//
//   if (!CreateDirectoryW(path.c_str(), nullptr)) return common::fail("cannot create " + name + ": " +
//                                                                     common::last_os_error_text());
//   // "cannot create out: Access is denied. (os error 5)"
#pragma once

#include <string>

namespace common {

// The system's message for `code` with trailing white space (the CR LF Windows appends) removed, followed by
// " (os error N)". On Linux `code` is an errno value and the message comes from strerror_r, which itself
// says "Unknown error N" for codes it does not know. On Windows `code` is a Win32 error code (what
// GetLastError returns, including for I/O) and the message comes from FormatMessageW, from ntdll's table
// for codes with the NT facility bit; when the system has no message for the code, the text is
// "Unknown error (os error N)". N is printed as a signed 32-bit number, as the code of the failing call.
std::string os_error_text(int code);
#ifdef _WIN32
std::string os_error_text(unsigned long code);  // DWORD, what GetLastError returns
// The ERROR_* constants of the Windows headers are long; without this overload they would be ambiguous.
inline std::string os_error_text(long code) { return os_error_text(static_cast<unsigned long>(code)); }
#endif

// os_error_text of errno on Linux, of GetLastError() on Windows. Call it before anything else can change
// that value.
std::string last_os_error_text();

}  // namespace common
