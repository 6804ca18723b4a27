/*
 * Decides which allow and deny entries the capability SID gets on each path and writes them.
 * apply_acl_entries walks the writable, protected and sealed sets in that order and hands each
 * path to ensure_entry. ensure_entry reads the DACL through a DaclStore and checks the PathDacl it
 * gets back. It leaves links, NULL DACLs, files with several names and paths that already match
 * alone, and merges the entry into every other one. Grants are recorded only when the policy is
 * not a writable workspace, and revert_grants later revokes them through the same store.
 */
#include "win32/acl.h"

#include <utility>

#include "os_path.h"
#include "win32/error_codes.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include "utf8.h"
#include "win_handle.h"
#include "win32/security.h"
#endif

namespace sandbox {

// Allow and Deny are inherited by files and folders below, so one entry on a root covers its
// subtree. DenyNewEntries has inheritance 0, so it touches only the folder, and what the folder
// holds keeps what it inherits.
ExplicitEntry acl_entry_for(AclEntryKind kind, const SidBytes& sid) {
  switch (kind) {
    case AclEntryKind::Allow:
      return {.permissions = kAllowEntryRights, .mode = kSetAccess, .inheritance = kSubtreeInheritance, .trustee = sid};
    case AclEntryKind::Deny:
      break;
    case AclEntryKind::DenyNewEntries:
      return {.permissions = kNewEntryRights, .mode = kDenyAccess, .inheritance = 0, .trustee = sid};
  }
  // Deny arrives here through its break, as does any value outside the three named kinds.
  return {.permissions = kDenyEntryRights, .mode = kDenyAccess, .inheritance = kSubtreeInheritance, .trustee = sid};
}

// Example: Allow on a folder, with an allowed ACE for the SID whose mask is 0x1201BF and whose
// flags are 0x03. The mask holds all of 0x116 and the flags hold both inherit bits, so it matches.
// The same ACE with flags 0 fails the inheritance test and does not match.
bool entry_already_present(std::span<const AceEntry> entries, AclEntryKind kind, const SidBytes& sid,
                           bool is_directory) {
  std::uint8_t type = kind == AclEntryKind::Allow ? kAccessAllowedAceType : kAccessDeniedAceType;
  std::uint32_t bits = kind == AclEntryKind::DenyNewEntries ? kNewEntryRights : kWriteBits;
  // Only an entry that reaches what the folder holds stands for an inheritable one.
  bool needs_inheritance = is_directory && kind != AclEntryKind::DenyNewEntries;
  for (const AceEntry& e : entries) {
    // Inherit-only entries are skipped because they do not apply to the object itself. A mask
    // holding only some of the bits does not count.
    if (e.type != type || (e.flags & kInheritOnlyAce) != 0 || e.sid != sid || (e.mask & bits) != bits) continue;
    if (needs_inheritance && (e.flags & kSubtreeInheritance) != kSubtreeInheritance) continue;
    return true;
  }
  return false;
}

// The checks run in a fixed order: read, then link, then NULL DACL, then already present, then
// shared file, then add. A multi-name file that already carries the entry therefore reports
// AlreadyPresent, not SharedFile.
EntryResult ensure_entry(const std::string& path, AclEntryKind kind, const SidBytes& sid, DaclStore& store) {
  auto dacl = store.read(path);
  if (!dacl) {
    // Only these two codes mean the path is gone. Any other read failure, access denied among
    // them, is Failed.
    if (dacl.error().code == win32_error::kFileNotFound || dacl.error().code == win32_error::kPathNotFound) {
      return {EntryOutcome::PathMissing, dacl.error().message};
    }
    return {EntryOutcome::Failed, dacl.error().message};
  }
  if ((*dacl)->is_link()) return {EntryOutcome::Link, "it is a link"};
  if ((*dacl)->is_null()) return {EntryOutcome::NullDacl, "it has no access list (NULL DACL)"};
  if (entry_already_present((*dacl)->entries(), kind, sid, (*dacl)->is_directory())) {
    return {EntryOutcome::AlreadyPresent, {}};
  }
  // The entry would go to the file, and so to each of its names: a hard link the command made in the workspace
  // to a file elsewhere (the user's .gitconfig, a shell profile) would carry it there.
  if (!(*dacl)->is_directory() && (*dacl)->link_count() > 1) {
    return {EntryOutcome::SharedFile,
            "it is a file with " + std::to_string((*dacl)->link_count()) + " names (hard links)"};
  }
  // The add writes through the handle opened by read, so the object whose type and link count were
  // checked is the one that gets the entry.
  if (auto added = (*dacl)->add(acl_entry_for(kind, sid)); !added) {
    return {EntryOutcome::Failed, added.error().message()};
  }
  return {EntryOutcome::Added, {}};
}

// AlreadyPresent also yields false, so true means only that this call changed the DACL.
bool ensure_allow_entry(const std::string& path, const SidBytes& sid, DaclStore& store) {
  return ensure_entry(path, AclEntryKind::Allow, sid, store).outcome == EntryOutcome::Added;
}

namespace {

std::string deny_failure(const std::string& path, std::string_view detail) {
  return "Cannot deny write access to protected path " + common::path_debug(common::os_path(path)) + ": " +
         std::string(detail);
}

}  // namespace

// PathMissing counts as success here: a protected path that does not exist has nothing to close.
common::Result<bool> ensure_deny_entry(const std::string& path, const SidBytes& sid, DaclStore& store,
                                       AclEntryKind kind) {
  EntryResult result = ensure_entry(path, kind, sid, store);
  switch (result.outcome) {
    case EntryOutcome::Added:
      return true;
    case EntryOutcome::AlreadyPresent:
    case EntryOutcome::PathMissing:
      return false;
    case EntryOutcome::Link:
    case EntryOutcome::NullDacl:
    case EntryOutcome::SharedFile:
    case EntryOutcome::Failed:
      break;
  }
  // Link, NullDacl, SharedFile and Failed all end here, with the detail from ensure_entry (such as
  // "it is a link") after the path.
  return common::fail(deny_failure(path, result.detail));
}

// Only allowed entries that apply to the folder itself are looked at. A NULL DACL is open to
// everyone, so it gives true. A DACL that cannot be read gives false.
bool sids_may_add_entries(const std::string& folder, std::span<const SidBytes> sids, DaclStore& store) {
  auto dacl = store.read(folder);
  if (!dacl) return false;
  if ((*dacl)->is_null()) return true;
  for (const AceEntry& e : (*dacl)->entries()) {
    if (e.type != kAccessAllowedAceType || (e.flags & kInheritOnlyAce) != 0) continue;
    if ((e.mask & (kNewEntryRights | kGenericWrite | kGenericAll)) == 0) continue;
    for (const SidBytes& sid : sids) {
      if (e.sid == sid) return true;
    }
  }
  return false;
}

common::Result<std::vector<GrantRecord>> apply_acl_entries(const AllowSets& sets, const SidBytes& cap_sid,
                                                           bool workspace_readwrite, DaclStore& store,
                                                           std::vector<std::string>* warnings) {
  std::vector<GrantRecord> records;
  // When workspace_readwrite is true nothing is recorded, so the grants outlive this launch. Deny
  // entries are recorded too, so that they can be revoked.
  auto record = [&](const std::string& path) {
    if (!workspace_readwrite) records.push_back({.path = path, .sid = cap_sid});
  };
  // With no warnings vector, warnings are dropped.
  auto warn = [&](std::string line) {
    if (warnings != nullptr) warnings->push_back(std::move(line));
  };
  // Writable paths that fail are passed over in silence. Only SharedFile warns, because the user
  // may expect that path to be open.
  for (const std::string& path : sets.writable.paths()) {
    EntryResult result = ensure_entry(path, AclEntryKind::Allow, cap_sid, store);
    if (result.outcome == EntryOutcome::Added) record(path);
    if (result.outcome == EntryOutcome::SharedFile) {
      warn("Writable path " + common::path_debug(common::os_path(path)) + " is not opened: " + result.detail +
           ", and an entry would reach every one of them");
    }
  }
  for (const std::string& path : sets.protected_paths.paths()) {
    EntryResult result = ensure_entry(path, AclEntryKind::Deny, cap_sid, store);
    switch (result.outcome) {
      case EntryOutcome::Added:
        record(path);
        continue;
      case EntryOutcome::AlreadyPresent:
      case EntryOutcome::PathMissing:
        continue;
      case EntryOutcome::SharedFile:
        warn("Protected path " + common::path_debug(common::os_path(path)) + " is left as it was: " + result.detail +
             ", and an entry would reach every one of them; the sandboxed command may be able to change it");
        continue;
      case EntryOutcome::Link:
      case EntryOutcome::NullDacl:
      case EntryOutcome::Failed:
        break;
    }
    // This launch opened nothing there: left as it is, the path is no more writable than before it, and the
    // user may have no right to change its access list (a repository under Program Files, say).
    if (!sets.outside_roots.contains(path)) return common::fail(deny_failure(path, result.detail));
    warn(deny_failure(path, result.detail) + "; it lies outside every writable path and is left as it was");
  }
  // Sealed folders get DenyNewEntries. Any failure except a missing path or an entry already
  // present stops the whole call.
  for (const std::string& path : sets.sealed.paths()) {
    auto added = ensure_deny_entry(path, cap_sid, store, AclEntryKind::DenyNewEntries);
    if (!added) return common::fail(std::move(added.error()));
    if (*added) record(path);
  }
  return records;
}

// Clearing the records after revoking makes a second call do nothing.
void revert_grants(std::vector<GrantRecord>& records, DaclStore& store) {
  for (const GrantRecord& r : records) store.revoke(r.path, r.sid);
  records.clear();
}

#ifdef _WIN32

namespace {

// Gives text such as "SetSecurityInfo failed: " followed by the decimal code.
std::string call_failed(std::string_view call, DWORD code) {
  return std::string(call) + " failed: " + std::to_string(code);
}

// With TRUSTEE_IS_SID, ptstrName carries the SID pointer. It points into entry.trustee, so the
// entry must outlive every use of the result.
EXPLICIT_ACCESS_W to_explicit_access(const ExplicitEntry& entry) {
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = entry.permissions;
  ea.grfAccessMode = static_cast<ACCESS_MODE>(entry.mode);
  ea.grfInheritance = entry.inheritance;
  ea.Trustee.pMultipleTrustee = nullptr;
  ea.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<std::uint8_t*>(entry.trustee.data()));
  return ea;
}

// If GetAclInformation fails the list is empty. An ACE that GetAce cannot fetch is skipped.
// Entries of other types, or with an invalid SID, keep an empty sid.
std::vector<AceEntry> read_entries(PACL acl) {
  std::vector<AceEntry> entries;
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(acl, &size, sizeof(size), AclSizeInformation)) return entries;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    AceEntry e{.type = header->AceType, .flags = header->AceFlags};
    // Every ACE type keeps its mask right after the header; the allowed and denied types keep the SID after it.
    e.mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(raw)->Mask;
    if (e.type == kAccessAllowedAceType || e.type == kAccessDeniedAceType) {
      PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart;
      if (IsValidSid(sid)) e.sid = sid_bytes(sid);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// The entries are parsed once, at construction. A NULL DACL leaves them empty.
class WinPathDacl : public PathDacl {
 public:
  WinPathDacl(common::UniqueHandle handle, FILE_ATTRIBUTE_TAG_INFO kind, std::uint32_t links,
              common::LocalMemory<void> descriptor, PACL dacl)
      : handle_(std::move(handle)), kind_(kind), links_(links), descriptor_(std::move(descriptor)), dacl_(dacl) {
    if (dacl_ != nullptr) entries_ = read_entries(dacl_);
  }

  bool is_directory() const override { return (kind_.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  // Only name-surrogate reparse points count as links. Any other reparse point is treated as the
  // object itself.
  bool is_link() const override {
    return (kind_.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(kind_.ReparseTag);
  }
  bool is_null() const override { return dacl_ == nullptr; }
  std::uint32_t link_count() const override { return links_; }
  const std::vector<AceEntry>& entries() const override { return entries_; }

  // SetEntriesInAclW builds a new ACL from dacl_ and the one entry, and the new ACL goes into
  // merged. entries_ is not refreshed afterwards.
  common::Status add(const ExplicitEntry& entry) override {
    EXPLICIT_ACCESS_W ea = to_explicit_access(entry);
    common::LocalMemory<ACL> merged;
    if (DWORD rc = SetEntriesInAclW(1, &ea, dacl_, merged.receive()); rc != ERROR_SUCCESS) {
      return common::fail(call_failed("SetEntriesInAclW", rc));
    }
    // Through the handle that was checked: the name may lead elsewhere by now.
    DWORD rc = SetSecurityInfo(handle_.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               merged.get(), nullptr);
    if (rc != ERROR_SUCCESS) return common::fail(call_failed("SetSecurityInfo", rc));
    return {};
  }

 private:
  common::UniqueHandle handle_;
  FILE_ATTRIBUTE_TAG_INFO kind_;
  std::uint32_t links_;
  common::LocalMemory<void> descriptor_;
  PACL dacl_;  // points into descriptor_
  std::vector<AceEntry> entries_;
};

class WinDaclStore : public DaclStore {
 public:
  // The open asks for READ_CONTROL and WRITE_DAC so that the same handle can both read and write
  // the DACL. FILE_FLAG_BACKUP_SEMANTICS lets it open folders.
  tl::expected<std::unique_ptr<PathDacl>, DaclReadFailure> read(const std::string& path) override {
    auto failed = [](std::string_view call, DWORD rc) {
      return tl::unexpected(DaclReadFailure{.code = rc, .message = call_failed(call, rc)});
    };
    std::wstring wide = common::wtf8_to_wstring(path);
    // The entry itself, never what a link at its place leads to; its DACL is read and written through this one
    // handle, so what was checked is what gets the entry.
    common::UniqueHandle handle(CreateFileW(
        wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr));
    // GetLastError's code is kept, so ensure_entry can tell a missing file or path from other
    // failures.
    if (!handle) return failed("CreateFileW", GetLastError());
    // The attribute tag gives is_directory and is_link. The standard info gives the link count.
    FILE_ATTRIBUTE_TAG_INFO kind{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &kind, sizeof kind)) {
      return failed("GetFileInformationByHandleEx", GetLastError());
    }
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard)) {
      return failed("GetFileInformationByHandleEx", GetLastError());
    }
    PACL dacl = nullptr;
    common::LocalMemory<void> descriptor;
    // For an object with no DACL the call succeeds and leaves dacl null. descriptor owns the
    // memory dacl points into, and both move into WinPathDacl together.
    DWORD rc = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                               nullptr, descriptor.receive());
    if (rc != ERROR_SUCCESS) return failed("GetSecurityInfo", rc);
    return std::make_unique<WinPathDacl>(std::move(handle), kind, standard.NumberOfLinks, std::move(descriptor), dacl);
  }

  // The SID's bytes are passed through a non-const pointer. The const_cast only drops constness
  // and does not copy them.
  void revoke(const std::string& path, const SidBytes& sid) override {
    revoke_path_access(path, const_cast<std::uint8_t*>(sid.data()));
  }
};

}  // namespace

// A function-local static: one store for the life of the process, built on first call.
DaclStore& system_dacl_store() {
  static WinDaclStore store;
  return store;
}

#else

namespace {

// Every read fails with kNotSupported, which ensure_entry reports as Failed. Allow entries are
// then skipped in silence, and a protected path that is not outside the writable roots fails
// apply_acl_entries. Revoke does nothing.
class UnsupportedDaclStore : public DaclStore {
 public:
  tl::expected<std::unique_ptr<PathDacl>, DaclReadFailure> read(const std::string&) override {
    return tl::unexpected(
        DaclReadFailure{.code = win32_error::kNotSupported, .message = "access lists are a Windows feature"});
  }
  void revoke(const std::string&, const SidBytes&) override {}
};

}  // namespace

DaclStore& system_dacl_store() {
  static UnsupportedDaclStore store;
  return store;
}

#endif  // _WIN32

}  // namespace sandbox
