// The allow and deny entries that open the writable paths to the capability SID and keep the protected ones
// closed to it, each added only when the path does not carry a matching entry already.
//
//   sandbox::DaclStore& store = sandbox::system_dacl_store();
//   auto records = sandbox::apply_acl_entries(sets, cap_sid, /*workspace_readwrite=*/true, store);
//   if (!records) return common::fail(std::move(records.error()));   // a protected path could not be closed
//   sandbox::revert_grants(*records, store);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "win32/allow.h"
#include "win32/sid.h"

namespace sandbox {

// ---- Access entries as the system stores them ---------------------------------------------------------------

inline constexpr std::uint8_t kAccessAllowedAceType = 0;  // ACCESS_ALLOWED_ACE_TYPE
inline constexpr std::uint8_t kAccessDeniedAceType = 1;   // ACCESS_DENIED_ACE_TYPE
inline constexpr std::uint8_t kObjectInheritAce = 0x01;
inline constexpr std::uint8_t kContainerInheritAce = 0x02;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;  // applies to children only, not to the object itself
inline constexpr std::uint8_t kInheritedAce = 0x10;

inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
// FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE: everything but DELETE, so the workspace root
// itself cannot be removed through the grant.
inline constexpr std::uint32_t kAllowEntryRights = 0x1201BF;
inline constexpr std::uint32_t kDenyEntryRights = kGenericWrite | kFileGenericWrite;
// FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY: on a folder, making new entries in it.
inline constexpr std::uint32_t kNewEntryRights = 0x6;
// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA and FILE_WRITE_ATTRIBUTES: an existing entry stands for ours
// only when it holds all of them (SYNCHRONIZE or READ_CONTROL alone give or deny nothing that matters).
inline constexpr std::uint32_t kWriteBits = 0x116;

// ACCESS_MODE values of EXPLICIT_ACCESS_W.
inline constexpr std::uint32_t kSetAccess = 2;
inline constexpr std::uint32_t kDenyAccess = 3;
inline constexpr std::uint32_t kRevokeAccess = 4;
inline constexpr std::uint32_t kSubtreeInheritance = kObjectInheritAce | kContainerInheritAce;

// One entry of a DACL: the ACE header's type and flags, the access mask and, for the allowed and denied types,
// the trustee SID (empty for types that keep it elsewhere).
struct AceEntry {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  SidBytes sid;
};

// The fields of the EXPLICIT_ACCESS_W handed to SetEntriesInAclW; the trustee is always TRUSTEE_IS_SID with type
// TRUSTEE_IS_UNKNOWN and no multiple trustee.
struct ExplicitEntry {
  std::uint32_t permissions = 0;
  std::uint32_t mode = 0;
  std::uint32_t inheritance = 0;
  SidBytes trustee;
  bool operator==(const ExplicitEntry&) const = default;
};

enum class AclEntryKind {
  Allow,          // write access, inherited by everything below
  Deny,           // no write access, inherited by everything below
  DenyNewEntries  // on a folder only: nothing new made in it; what it holds keeps what it inherits
};

ExplicitEntry acl_entry_for(AclEntryKind kind, const SidBytes& sid);

// Whether the DACL already gives `sid` what `kind` would: an allowed (or denied) entry for exactly that SID,
// not inherit-only, holding every write bit (both new-entry bits for DenyNewEntries) and, on a folder, inherited
// by files and folders below it. Inherited entries count like explicit ones.
bool entry_already_present(std::span<const AceEntry> entries, AclEntryKind kind, const SidBytes& sid,
                           bool is_directory);

// ---- Seam over the DACLs of paths -------------------------------------------------------------------------

// The DACL of one path as read, kept so that the entry is merged into exactly what was read.
class PathDacl {
 public:
  virtual ~PathDacl() = default;
  // What the entry is as the handle that will write the DACL sees it, links not followed: a path swapped for a
  // link since the sets were built is caught here.
  virtual bool is_directory() const = 0;
  virtual bool is_link() const = 0;
  // The number of names the file has: more than one when hard links stand for it elsewhere, perhaps outside
  // every workspace. A folder has one.
  virtual std::uint32_t link_count() const = 0;
  // No DACL at all: the object is open to everyone.
  virtual bool is_null() const = 0;
  virtual const std::vector<AceEntry>& entries() const = 0;
  // Merges the entry into the DACL read (SetEntriesInAclW) and writes the result through the handle it was read
  // with (SetSecurityInfo, DACL only). The error names the failing call and its code.
  virtual common::Status add(const ExplicitEntry& entry) = 0;
};

struct DaclReadFailure {
  std::uint32_t code = 0;  // Win32 error code
  std::string message;     // "GetSecurityInfo failed: {n}", say
};

class DaclStore {
 public:
  virtual ~DaclStore() = default;
  virtual tl::expected<std::unique_ptr<PathDacl>, DaclReadFailure> read(const std::string& path) = 0;
  // Removes the SID's explicit entries from the path's DACL; best effort, silent.
  virtual void revoke(const std::string& path, const SidBytes& sid) = 0;
};

// The Win32 adapter on Windows; elsewhere a store on which every read fails with ERROR_NOT_SUPPORTED.
DaclStore& system_dacl_store();

// ---- Decisions ------------------------------------------------------------------------------------------

enum class EntryOutcome {
  Added,           // the entry was written
  AlreadyPresent,  // a matching entry was there; nothing written
  PathMissing,     // the path is gone (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND)
  Link,            // the path is now a link; left untouched, since an entry would land on whatever it leads to
  NullDacl,        // the path has no DACL; left untouched, since a one-entry DACL would shut out everyone else
  SharedFile,      // a file with more than one name; left untouched, since its other names may lie anywhere
  Failed,          // the DACL could not be read, merged or written
};

struct EntryResult {
  EntryOutcome outcome;
  std::string detail;  // for Failed and NullDacl: what went wrong
};

EntryResult ensure_entry(const std::string& path, AclEntryKind kind, const SidBytes& sid, DaclStore& store);

// True when this call added the allow entry. Every failure leaves the path as it was and is silent: a path
// the command cannot write is a smaller sandbox, not a weaker one.
bool ensure_allow_entry(const std::string& path, const SidBytes& sid, DaclStore& store);

// True when this call added the deny entry (Deny or DenyNewEntries), false when it was there or the path is
// gone. A protected path that exists but cannot be closed is an error: without the deny, the workspace's
// inherited grant opens it.
common::Result<bool> ensure_deny_entry(const std::string& path, const SidBytes& sid, DaclStore& store,
                                       AclEntryKind kind = AclEntryKind::Deny);

// Whether the folder's DACL lets one of `sids` make new entries in it (a file or folder of its own, a link among
// them): an allowed entry for one of them that applies to the folder itself with a new-entry or generic write
// right, or no DACL at all. A DACL that cannot be read gives false.
bool sids_may_add_entries(const std::string& folder, std::span<const SidBytes> sids, DaclStore& store);

// A change to undo: the path whose DACL received an entry and the trustee of that entry.
struct GrantRecord {
  std::string path;
  SidBytes sid;
};

// The allow entries on every writable path, then the deny entries on every protected one and on every sealed
// folder. Changes are
// recorded only for a policy other than a writable workspace (whose grants stay for later launches). Fails
// when a protected path cannot be closed, unless it lies outside every writable root (`sets.outside_roots`):
// that one is left as it was and named in `warnings`.
common::Result<std::vector<GrantRecord>> apply_acl_entries(const AllowSets& sets, const SidBytes& cap_sid,
                                                           bool workspace_readwrite, DaclStore& store,
                                                           std::vector<std::string>* warnings = nullptr);

// Revokes and drops each record, in order.
void revert_grants(std::vector<GrantRecord>& records, DaclStore& store);

}  // namespace sandbox
