#include "win32/token.h"

#include <vector>

#ifdef _WIN32
#include <sddl.h>

#include "utf8.h"
#endif

namespace sandbox {

std::optional<std::size_t> first_logon_group(std::span<const std::uint32_t> attributes) {
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if ((attributes[i] & kLogonGroupAttributes) == kLogonGroupAttributes) return i;
  }
  return std::nullopt;
}

std::size_t default_dacl_size(std::size_t cap_sid_length, std::size_t logon_sid_length,
                              std::size_t everyone_sid_length) {
  constexpr std::size_t kAclHeader = 8;
  constexpr std::size_t kAllowedAceWithoutSid = 8;  // ACE header and access mask
  std::size_t bytes = kAclHeader + 3 * kAllowedAceWithoutSid + cap_sid_length + logon_sid_length + everyone_sid_length;
  return (bytes + 3) & ~std::size_t{3};
}

#ifdef _WIN32

namespace {

common::Error call_failed(std::string_view call) {
  DWORD code = GetLastError();
  return common::Error(std::string(call) + " failed: " + std::to_string(code));
}

// Token information of variable size; empty when the system reports none.
std::vector<std::uint8_t> token_information(HANDLE token, TOKEN_INFORMATION_CLASS cls, DWORD minimum) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  if (size == 0 || size < minimum) return {};
  std::vector<std::uint8_t> buffer(size, 0);
  DWORD got = 0;
  if (!GetTokenInformation(token, cls, buffer.data(), size, &got) || got < minimum) return {};
  return buffer;
}

}  // namespace

std::optional<OwnedSid> sid_from_string(std::string_view text) {
  std::wstring wide = common::wtf8_to_wstring(text);
  OwnedSid sid;
  if (!ConvertStringSidToSidW(wide.c_str(), sid.receive())) return std::nullopt;
  return sid;
}

common::Result<common::UniqueHandle> open_current_process_token() {
  common::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), kProcessTokenAccess, token.receive())) {
    return common::fail(call_failed("OpenProcessToken"));
  }
  return token;
}

std::optional<SidBytes> find_logon_sid_in_groups(HANDLE token) {
  std::vector<std::uint8_t> buffer = token_information(token, TokenGroups, sizeof(DWORD));
  if (buffer.empty()) return std::nullopt;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<std::uint32_t> attributes;
  for (DWORD i = 0; i < groups->GroupCount; ++i) attributes.push_back(groups->Groups[i].Attributes);
  auto index = first_logon_group(attributes);
  if (!index) return std::nullopt;
  PSID sid = groups->Groups[*index].Sid;
  DWORD length = GetLengthSid(sid);
  if (length == 0) return std::nullopt;
  SidBytes copy(length, 0);
  if (!CopySid(length, copy.data(), sid)) return std::nullopt;
  return copy;
}

common::Result<SidBytes> get_logon_sid(HANDLE token) {
  if (auto sid = find_logon_sid_in_groups(token)) return std::move(*sid);
  // A filtered (UAC) token may keep its logon group only in the linked full token.
  std::vector<std::uint8_t> linked = token_information(token, TokenLinkedToken, sizeof(HANDLE));
  if (!linked.empty()) {
    common::UniqueHandle linked_token(reinterpret_cast<const TOKEN_LINKED_TOKEN*>(linked.data())->LinkedToken);
    if (linked_token) {
      if (auto sid = find_logon_sid_in_groups(linked_token.get())) return std::move(*sid);
    }
  }
  return common::fail("Logon SID not present on token");
}

common::Result<RestrictedToken> create_restricted_token(PSID cap_sid) {
  auto own = open_current_process_token();
  if (!own) return common::fail(std::move(own.error()));
  auto logon = get_logon_sid(own->get());
  if (!logon) return common::fail(std::move(logon.error()));

  DWORD everyone_size = 0;
  CreateWellKnownSid(WinWorldSid, nullptr, nullptr, &everyone_size);
  SidBytes everyone(everyone_size, 0);
  if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &everyone_size)) {
    return common::fail(call_failed("CreateWellKnownSid"));
  }

  SID_AND_ATTRIBUTES restricting[3] = {
      {cap_sid, 0},
      {logon->data(), 0},
      {everyone.data(), 0},
  };
  // Not inheritable (like every handle of this program): the command must not be able to reuse its own token.
  common::UniqueHandle token;
  if (!CreateRestrictedToken(own->get(), kRestrictedTokenFlags, 0, nullptr, 0, nullptr, 3, restricting,
                             token.receive())) {
    return common::fail(call_failed("CreateRestrictedToken"));
  }

  LUID change_notify{};
  if (!LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &change_notify)) {
    return common::fail(call_failed("LookupPrivilegeValueW"));
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = change_notify;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr)) {
    return common::fail(call_failed("AdjustTokenPrivileges"));
  }
  // Success with ERROR_NOT_ALL_ASSIGNED means the privilege was not enabled: traversal checks would fail in
  // the command in ways that are hard to trace back here.
  if (DWORD code = GetLastError(); code != ERROR_SUCCESS) {
    return common::fail("AdjustTokenPrivileges error " + std::to_string(code));
  }

  // Objects the command creates without a DACL of their own (pipes, events, its own processes) must stay
  // usable by it under the write restriction: open them to the three restricting SIDs. Best effort.
  std::vector<std::uint8_t> acl_buffer(
      default_dacl_size(GetLengthSid(cap_sid), logon->size(), everyone.size()), 0);
  auto* acl = reinterpret_cast<PACL>(acl_buffer.data());
  if (InitializeAcl(acl, static_cast<DWORD>(acl_buffer.size()), ACL_REVISION) &&
      AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, cap_sid) &&
      AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, logon->data()) &&
      AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, everyone.data())) {
    TOKEN_DEFAULT_DACL default_dacl{acl};
    SetTokenInformation(token.get(), TokenDefaultDacl, &default_dacl, sizeof(default_dacl));
  }
  return RestrictedToken{.token = std::move(token), .cap_sid = cap_sid};
}

#endif  // _WIN32

}  // namespace sandbox
