// The write-restricted primary token the command runs under: restricting SIDs the capability SID, the logon
// SID and Everyone; no privilege but SeChangeNotifyPrivilege; a default DACL open to those three.
//
//   auto cap = sandbox::sid_from_string(sids.workspace);           // none: "Failed to convert workspace SID"
//   auto token = sandbox::create_restricted_token(cap->get());
//   if (!token) return common::fail(std::move(token.error()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"
#include "win32/sid.h"

#ifdef _WIN32
#include <windows.h>

#include "win_handle.h"
#endif

namespace sandbox {

// ---- Portable decisions ------------------------------------------------------------------------------------

// SE_GROUP_LOGON_ID: both bits mark the logon session's group.
inline constexpr std::uint32_t kLogonGroupAttributes = 0xC0000000;

// The index of the first group whose attributes carry both logon bits; later ones are not looked at.
std::optional<std::size_t> first_logon_group(std::span<const std::uint32_t> attributes);

// The size of the token's default DACL: the ACL header, three allowed-entry headers with masks and the three
// SIDs, rounded up to whole 4-byte units.
std::size_t default_dacl_size(std::size_t cap_sid_length, std::size_t logon_sid_length,
                              std::size_t everyone_sid_length);

// TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_DEFAULT |
// TOKEN_ADJUST_SESSIONID: what making a restricted primary token from the launcher's own needs.
inline constexpr std::uint32_t kProcessTokenAccess = 0x1AB;
// DISABLE_MAX_PRIVILEGE | LUA_TOKEN | WRITE_RESTRICTED.
inline constexpr std::uint32_t kRestrictedTokenFlags = 0xD;

// ---- Win32 -------------------------------------------------------------------------------------------------
#ifdef _WIN32

// A SID that ConvertStringSidToSidW allocated.
using OwnedSid = common::LocalMemory<void>;

// None when the text is not a SID.
std::optional<OwnedSid> sid_from_string(std::string_view text);

// The launcher's own token with kProcessTokenAccess. Error: "OpenProcessToken failed: {n}".
common::Result<common::UniqueHandle> open_current_process_token();

// The SID of the token's first logon group, if any.
std::optional<SidBytes> find_logon_sid_in_groups(HANDLE token);

// The logon SID of the token or, for a filtered token, of its linked token. Error: "Logon SID not present on
// token".
common::Result<SidBytes> get_logon_sid(HANDLE token);

struct RestrictedToken {
  common::UniqueHandle token;
  PSID cap_sid;  // the very SID passed in, still owned by the caller
};

// Errors: "OpenProcessToken failed: {n}", "Logon SID not present on token", "CreateWellKnownSid failed: {n}",
// "CreateRestrictedToken failed: {n}", "LookupPrivilegeValueW failed: {n}", "AdjustTokenPrivileges failed:
// {n}", "AdjustTokenPrivileges error {n}". A default DACL that cannot be set is not an error.
common::Result<RestrictedToken> create_restricted_token(PSID cap_sid);

#endif  // _WIN32

}  // namespace sandbox
