#include "win32/security.h"

#ifdef _WIN32

#include <aclapi.h>

#include "unicode.h"
#include "utf8.h"
#include "win_handle.h"

namespace sandbox {

namespace {

// FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_EXECUTE: the device can be read and written but not deleted or
// re-owned through this entry.
constexpr DWORD kNulDeviceRights = 0x001201BF;
constexpr DWORD kSubtreeInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

EXPLICIT_ACCESS_W sid_entry(PSID sid, DWORD rights, ACCESS_MODE mode, DWORD inheritance) {
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = rights;
  ea.grfAccessMode = mode;
  ea.grfInheritance = inheritance;
  ea.Trustee.pMultipleTrustee = nullptr;
  ea.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return ea;
}

}  // namespace

std::string win32_error_message(std::int32_t code) {
  common::LocalMemory<wchar_t> buffer;
  DWORD count = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(buffer.receive()), 0, nullptr);
  if (count == 0 || !buffer) return "Win32 error " + std::to_string(code);
  std::string text = common::utf16_to_utf8_lossy(std::wstring_view(buffer.get(), count));
  return std::string(common::trim_white_space(text));
}

void grant_nul_device_access(PSID sid) {
  // Not inheritable, like every handle of this program: the command is started with handle inheritance on.
  common::UniqueHandle device(CreateFileW(L"\\\\.\\NUL", WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) return;
  PACL dacl = nullptr;
  common::LocalMemory<void> descriptor;
  if (GetSecurityInfo(device.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      descriptor.receive()) != ERROR_SUCCESS) {
    return;
  }
  // A device without a DACL is open to everyone already; a one-entry DACL would close it to everyone else.
  if (dacl == nullptr) return;
  EXPLICIT_ACCESS_W ea = sid_entry(sid, kNulDeviceRights, SET_ACCESS, NO_INHERITANCE);
  common::LocalMemory<ACL> merged;
  if (SetEntriesInAclW(1, &ea, dacl, merged.receive()) != ERROR_SUCCESS) return;
  (void)SetSecurityInfo(device.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged.get(),
                        nullptr);
}

void revoke_path_access(const std::string& path, PSID sid) {
  std::wstring wide = common::wtf8_to_wstring(path);
  PACL dacl = nullptr;
  common::LocalMemory<void> descriptor;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, descriptor.receive()) != ERROR_SUCCESS) {
    return;
  }
  // Revoking from no DACL would write an empty one, which grants nobody anything.
  if (dacl == nullptr) return;
  EXPLICIT_ACCESS_W ea = sid_entry(sid, 0, REVOKE_ACCESS, kSubtreeInheritance);
  common::LocalMemory<ACL> merged;
  if (SetEntriesInAclW(1, &ea, dacl, merged.receive()) != ERROR_SUCCESS) return;
  (void)SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              merged.get(), nullptr);
}

SidBytes sid_bytes(PSID sid) {
  auto* first = static_cast<const std::uint8_t*>(sid);
  return SidBytes(first, first + GetLengthSid(sid));
}

}  // namespace sandbox

#endif  // _WIN32
