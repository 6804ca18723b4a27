// Operating-system texts and randomness for the index builder, in the form a user is shown.
//
//   if (::mkdir(p, 0700) != 0) return common::fail(pellum::os::last_error_text());
//   std::uint64_t seed = pellum::os::random_u64();
//
// Kept here until the shared helpers of common/ (os_error.h, os_random.h) are available to this component;
// the functions then forward to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace pellum::os {

// "message (os error N)": the system's message for `code` (errno here, a Win32 error code on Windows) with
// trailing white space removed.
std::string error_text(int code);

// The calling thread's last error (errno, or GetLastError on Windows), read before anything can change it.
int last_error_code();
inline std::string last_error_text() { return error_text(last_error_code()); }

// The same form for a standard error code; a code of the system category keeps its number.
std::string error_code_text(const std::error_code& ec);

// Eight bytes from the operating system's random source. A machine that cannot produce them cannot run
// the build safely either, so a failure ends the process.
std::uint64_t random_u64();

// A path as UTF-8 text for messages.
std::string display_path(const std::filesystem::path& path);

// A path between double quotes with each backslash and double quote escaped by a backslash.
std::string debug_path(const std::filesystem::path& path);

}  // namespace pellum::os
