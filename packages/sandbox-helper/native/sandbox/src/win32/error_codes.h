// The Win32 error codes that portable decisions name, so that those decisions compile and are tested on every
// system, not only where <windows.h> exists. They are listed once, in common, where the file layer's own
// decisions name them too.
//
//   if (code == sandbox::win32_error::kSharingViolation) retry();
#pragma once

#include "win32_error.h"

namespace sandbox {
namespace win32_error = common::win32_error;
}  // namespace sandbox
