// Small Win32 security helpers around the launch: the NUL device opened to a SID, a SID's entries taken off a
// path, and the system's text for an error code.
//
//   sandbox::grant_nul_device_access(cap_sid.get());               // best effort, silent
//   sandbox::revoke_path_access("C:\\w", cap_sid.get());           // best effort, silent
//   std::string text = sandbox::win32_error_message(5);           // "Access is denied."
#pragma once

#include <cstdint>
#include <string>

#include "win32/sid.h"

#ifdef _WIN32
#include <windows.h>

namespace sandbox {

// The system's message for the code without its trailing line break, or "Win32 error {code}" (signed decimal)
// when the system has none.
std::string win32_error_message(std::int32_t code);

// Adds an allow entry (read, write, execute; no inheritance) for `sid` to the DACL of \\.\NUL, replacing an
// earlier one of the same SID. A device without a DACL is left as it is. Every failure is silent.
void grant_nul_device_access(PSID sid);

// Drops the explicit entries of `sid` from the path's DACL. A path without a DACL is left as it is (an empty
// DACL would shut everyone out). Every failure is silent.
void revoke_path_access(const std::string& path, PSID sid);

// The bytes of a valid SID.
SidBytes sid_bytes(PSID sid);

}  // namespace sandbox

#endif  // _WIN32
