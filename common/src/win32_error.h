// The Win32 error codes that portable decisions name, so that those decisions compile and are tested on every
// system, not only where <windows.h> exists.
//
//   if (code == common::win32_error::kSharingViolation) retry();
//
// The values are the system's own (winerror.h); only the codes some decision looks at are listed.
#pragma once

#include <cstdint>

namespace common::win32_error {

inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kLockViolation = 33;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kCallNotImplemented = 120;

}  // namespace common::win32_error
