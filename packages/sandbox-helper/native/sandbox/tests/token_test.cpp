/*
 * Tests the token helpers in two layers. The portable cases check which logon group
 * first_logon_group picks and what byte count default_dacl_size gives. On Windows, sid_from_string
 * is checked, and a restricted token is built from a capability SID. Its default DACL, privileges
 * and restricting SIDs are then read back through GetTokenInformation and compared with the
 * current process's logon SID and Everyone.
 */
#include "win32/token.h"

#include <gtest/gtest.h>

#include <vector>

#ifdef _WIN32
#include "win32/security.h"
#endif

namespace sandbox {
namespace {

struct LogonGroupCase {
  const char* name;
  std::vector<std::uint32_t> attributes;
  // The expected position in attributes, or nullopt when no entry has both high bits set.
  std::optional<std::size_t> index;
};

TEST(FirstLogonGroupTest, NeedsBothLogonBitsAndTakesTheFirst) {
  constexpr std::uint32_t kEnabled = 0x4;  // SE_GROUP_ENABLED
  // An entry counts only with both 0x80000000 and 0x40000000 set; SE_GROUP_ENABLED alone is not
  // enough. In "both_bits_with_others" the first entry fails, so index 1 is expected.
  const LogonGroupCase cases[] = {
      {"none", {kEnabled, 0x7}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"high_bit_only", {0x80000000 | kEnabled}, std::nullopt},
      {"second_bit_only", {0x40000000 | kEnabled}, std::nullopt},
      {"both_bits_with_others", {kEnabled, 0xC0000007}, 1},
      {"first_of_several", {0xC0000000, 0xC0000007}, 0},
  };
  for (const LogonGroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_logon_group(c.attributes), c.index);
  }
}

TEST(DefaultDaclSizeTest, HeaderThreeEntryHeadersAndSidsRoundedUpToFourBytes) {
  // Capability S-1-5-21-a-b-c-d (28 bytes), logon S-1-5-5-x-y (20), Everyone S-1-1-0 (12).
  EXPECT_EQ(default_dacl_size(28, 20, 12), 92u);
  // Rounding applies to the sum, not to each SID: 8 header bytes plus three 8-byte entry headers
  // make 32, the SIDs add 3, and 35 rounds up to 36. Likewise, 28+20+13 gives 93, which rounds to
  // 96.
  EXPECT_EQ(default_dacl_size(1, 1, 1), 36u);
  EXPECT_EQ(default_dacl_size(2, 2, 2), 40u);
  EXPECT_EQ(default_dacl_size(28, 20, 13), 96u);
}

#ifdef _WIN32

TEST(SidFromStringTest, ConvertsSidTextsAndRefusesOthers) {
  auto cap = sid_from_string("S-1-5-21-1-2-3-4");
  ASSERT_TRUE(cap);
  EXPECT_EQ(sid_bytes(cap->get()), *parse_sid_text("S-1-5-21-1-2-3-4"));
  EXPECT_FALSE(sid_from_string("S-1-5-21-x"));
}

// The first call only reports the needed size. An empty result means either size query or read
// failed, and callers assert on that.
std::vector<std::uint8_t> token_information(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token, cls, buffer.data(), size, &size)) return {};
  return buffer;
}

TEST(RestrictedTokenTest, DefaultDaclReadsBackOpenToCapabilityLogonAndEveryone) {
  auto cap = sid_from_string("S-1-5-21-11-22-33-44");
  ASSERT_TRUE(cap);
  auto made = create_restricted_token(cap->get());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->cap_sid, cap->get());  // the very SID, for the ACL entries that follow

  auto own = open_current_process_token();
  ASSERT_TRUE(own) << own.error().message();
  auto logon = get_logon_sid(own->get());
  ASSERT_TRUE(logon) << logon.error().message();
  // The order must match the ACE order in the DACL: capability, then logon, then Everyone.
  const std::vector<SidBytes> expected = {sid_bytes(cap->get()), *logon, *parse_sid_text("S-1-1-0")};

  std::vector<std::uint8_t> info = token_information(made->token.get(), TokenDefaultDacl);
  ASSERT_FALSE(info.empty());
  // DefaultDacl points into info itself, so info must outlive dacl.
  PACL dacl = reinterpret_cast<TOKEN_DEFAULT_DACL*>(info.data())->DefaultDacl;
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 3);
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, 0);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(GENERIC_ALL));
    // The SID is stored inline in the ACE, starting at SidStart.
    EXPECT_EQ(sid_bytes(&ace->SidStart), expected[i]);
  }
}

bool running_under_wine() {
  // Only Wine's ntdll exports this symbol, so a non-null address marks a Wine run.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(RestrictedTokenTest, RestrictingSidsAreCapabilityLogonAndEveryoneWithOnlyChangeNotifyEnabled) {
  if (running_under_wine()) GTEST_SKIP() << "Wine keeps every privilege and does not report restricting SIDs";
  auto cap = sid_from_string("S-1-5-21-11-22-33-44");
  ASSERT_TRUE(cap);
  auto made = create_restricted_token(cap->get());
  ASSERT_TRUE(made) << made.error().message();
  auto own = open_current_process_token();
  ASSERT_TRUE(own);
  auto logon = get_logon_sid(own->get());
  ASSERT_TRUE(logon);

  LUID change_notify{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &change_notify));
  std::vector<std::uint8_t> privileges = token_information(made->token.get(), TokenPrivileges);
  ASSERT_FALSE(privileges.empty());
  auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(privileges.data());
  for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& p = list->Privileges[i];
    // LUID has no equality operator, so both halves are compared.
    bool is_change_notify = p.Luid.LowPart == change_notify.LowPart && p.Luid.HighPart == change_notify.HighPart;
    if (is_change_notify) {
      EXPECT_NE(p.Attributes & SE_PRIVILEGE_ENABLED, 0u);
    } else {
      EXPECT_EQ(p.Attributes & SE_PRIVILEGE_ENABLED, 0u) << "privilege " << p.Luid.LowPart << " enabled";
    }
  }

  std::vector<std::uint8_t> info = token_information(made->token.get(), TokenRestrictedSids);
  ASSERT_FALSE(info.empty());
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(info.data());
  // The restricting SIDs follow the same order as the default DACL entries.
  ASSERT_EQ(groups->GroupCount, 3u);
  EXPECT_EQ(sid_bytes(groups->Groups[0].Sid), sid_bytes(cap->get()));
  EXPECT_EQ(sid_bytes(groups->Groups[1].Sid), *logon);
  EXPECT_EQ(sid_bytes(groups->Groups[2].Sid), *parse_sid_text("S-1-1-0"));
}

#endif  // _WIN32

}  // namespace
}  // namespace sandbox
