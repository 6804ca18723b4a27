/*
 * Tests how access-list entries for a capability SID are checked, added and reverted, using an
 * in-memory DaclStore in place of the system's. `ensure_entry` decides per path whether a matching
 * entry is already there, and the table test fixes that rule case by case. `apply_acl_entries`
 * runs the allows for the writable paths before the denies for the protected and sealed paths.
 * Protected failures end the run, unless the path is in `outside_roots`. With
 * `workspace_readwrite` false it returns records that `revert_grants` revokes in order. Under
 * _WIN32 one test repeats the add-then-find cycle against `system_dacl_store` on a real temporary
 * directory.
 */
#include "win32/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

// kCap and kOther differ only in the last sub-authority, so the "another SID" cases check that
// such a near match still does not count. Each text is dereferenced, so it must parse.
const SidBytes kCap = *parse_sid_text("S-1-5-21-1-2-3-4");
const SidBytes kOther = *parse_sid_text("S-1-5-21-1-2-3-5");
// Used with kGenericAll to show that an entry for a group that includes everyone still does not
// count as an entry for kCap.
const SidBytes kEveryone = *parse_sid_text("S-1-1-0");

// Local masks for table cases that need a single bit: read data or write data alone never counts,
// and denying synchronize alone closes nothing.
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kFileWriteData = 0x2;
constexpr std::uint32_t kSynchronize = 0x100000;
// An allowed type other than the plain one; a case uses it to show that only the plain allowed and
// denied types are matched.
constexpr std::uint8_t kObjectAllowedAceType = 5;  // ACCESS_ALLOWED_OBJECT_ACE_TYPE

// With the default flags of 0 the entry is neither inherited nor passed on, so on a folder it
// covers only the folder itself.
AceEntry allow(const SidBytes& sid, std::uint32_t mask, std::uint8_t flags = 0) {
  return {.type = kAccessAllowedAceType, .flags = flags, .mask = mask, .sid = sid};
}
AceEntry deny(const SidBytes& sid, std::uint32_t mask, std::uint8_t flags = 0) {
  return {.type = kAccessDeniedAceType, .flags = flags, .mask = mask, .sid = sid};
}

// Paths with DACLs held in memory. An added entry shows up in later reads as the system would store it, so a
// second run over the same paths sees what the first one wrote.
class FakeDaclStore : public DaclStore {
 public:
  // The state one path reports on read. `read_error` makes the read fail with that code.
  // `write_failure` makes every add fail with that text. `links` above 1 marks a file with several
  // names.
  struct Path {
    bool null_dacl = false;
    bool directory = false;
    bool link = false;
    std::uint32_t links = 1;  // names of the file
    std::vector<AceEntry> entries;
    std::optional<std::uint32_t> read_error;   // GetNamedSecurityInfoW's code
    std::optional<std::string> write_failure;  // the add's error text
  };

  // Keyed by the exact path text, with no normalizing. A path missing from the map reads as code
  // 2.
  std::map<std::string, Path> paths;
  // Each successful add, in call order; tests compare its length and order to see what was written
  // and when.
  std::vector<std::pair<std::string, ExplicitEntry>> writes;
  std::vector<std::pair<std::string, SidBytes>> revokes;

  // Looks the path up fresh on each call, so entries added through an earlier Dacl are seen by
  // this read.
  tl::expected<std::unique_ptr<PathDacl>, DaclReadFailure> read(const std::string& path) override {
    auto it = paths.find(path);
    // Code 2 for an unknown path: the table cases show 2 and 3 become PathMissing, while 5 becomes
    // Failed.
    if (it == paths.end()) return tl::unexpected(DaclReadFailure{2, "GetNamedSecurityInfoW failed: 2"});
    if (it->second.read_error) {
      std::uint32_t code = *it->second.read_error;
      return tl::unexpected(DaclReadFailure{code, "GetNamedSecurityInfoW failed: " + std::to_string(code)});
    }
    // The Dacl copies the Path as it is now; its own `entries()` never change, and adds go back to
    // the store's map.
    return std::make_unique<Dacl>(*this, path, it->second);
  }

  // Only records the call and leaves the stored entries as they are; tests check the order of
  // revokes.
  void revoke(const std::string& path, const SidBytes& sid) override { revokes.emplace_back(path, sid); }

 private:
  class Dacl : public PathDacl {
   public:
    Dacl(FakeDaclStore& store, std::string path, Path state)
        : store_(store), path_(std::move(path)), state_(std::move(state)) {}
    bool is_directory() const override { return state_.directory; }
    bool is_link() const override { return state_.link; }
    std::uint32_t link_count() const override { return state_.links; }
    bool is_null() const override { return state_.null_dacl; }
    const std::vector<AceEntry>& entries() const override { return state_.entries; }
    // A configured failure returns before anything is recorded, so a refused add leaves `writes`
    // empty, as the table test expects for Failed.
    common::Status add(const ExplicitEntry& entry) override {
      if (state_.write_failure) return common::fail(*state_.write_failure);
      store_.writes.emplace_back(path_, entry);
      // Any mode other than kDenyAccess is stored as an allowed entry, and the inheritance value
      // becomes the entry's flags unchanged. That is what lets a later read's presence check find
      // this entry.
      std::uint8_t type = entry.mode == kDenyAccess ? kAccessDeniedAceType : kAccessAllowedAceType;
      // Writes to the map, not to `state_`: the entry shows up only on the next `read`, as a
      // second launch would see it.
      store_.paths[path_].entries.push_back(
          {.type = type, .flags = static_cast<std::uint8_t>(entry.inheritance), .mask = entry.permissions,
           .sid = entry.trustee});
      return {};
    }

   private:
    FakeDaclStore& store_;
    std::string path_;
    Path state_;
  };
};

// Every other test compares writes against `acl_entry_for`, so this is the one place the raw
// masks, modes and inheritance are fixed.
TEST(AclEntryTest, EntriesCarryTheRightsModeInheritanceAndTrustee) {
  EXPECT_EQ(acl_entry_for(AclEntryKind::Allow, kCap),
            (ExplicitEntry{.permissions = 0x1201BF, .mode = 2, .inheritance = 3, .trustee = kCap}));
  EXPECT_EQ(acl_entry_for(AclEntryKind::Deny, kCap),
            (ExplicitEntry{.permissions = 0x40120116, .mode = 3, .inheritance = 3, .trustee = kCap}));
}

struct EnsureCase {
  const char* name;
  AclEntryKind kind;
  FakeDaclStore::Path path;
  EntryOutcome outcome;
};

TEST(EnsureEntryTest, AddsTheEntryUnlessAMatchingOneIsThereAndLeavesFailuresAlone) {
  // An existing entry counts only when it is for kCap, of the plain type for the kind, and covers
  // every bit the kind needs. It must also apply to the object itself, so inherit-only does not
  // count while inherited does. On a folder it must also be passed to the subtree. For a deny,
  // generic write alone closes nothing, because generic bits in an object's own entries are not
  // mapped.
  const EnsureCase cases[] = {
      {"explicit_allow_with_every_write_bit_counts",
       AclEntryKind::Allow,
       {.entries = {allow(kCap, kWriteBits)}},
       EntryOutcome::AlreadyPresent},
      {"allow_with_write_data_only_does_not_count",
       AclEntryKind::Allow,
       {.entries = {allow(kCap, kFileWriteData)}},
       EntryOutcome::Added},
      {"folder_allow_inherited_below_counts",
       AclEntryKind::Allow,
       {.directory = true, .entries = {allow(kCap, kAllowEntryRights, kSubtreeInheritance)}},
       EntryOutcome::AlreadyPresent},
      {"folder_allow_for_the_folder_alone_does_not_count",
       AclEntryKind::Allow,
       {.directory = true, .entries = {allow(kCap, kAllowEntryRights)}},
       EntryOutcome::Added},
      {"folder_deny_for_files_only_does_not_count",
       AclEntryKind::Deny,
       {.directory = true, .entries = {deny(kCap, kDenyEntryRights, kObjectInheritAce)}},
       EntryOutcome::Added},
      {"allow_with_read_data_only_does_not_count",
       AclEntryKind::Allow,
       {.entries = {allow(kCap, kFileReadData)}},
       EntryOutcome::Added},
      {"inherit_only_allow_does_not_count",
       AclEntryKind::Allow,
       {.entries = {allow(kCap, kAllowEntryRights, kInheritOnlyAce | kSubtreeInheritance)}},
       EntryOutcome::Added},
      {"inherited_allow_counts",
       AclEntryKind::Allow,
       {.entries = {allow(kCap, kAllowEntryRights, kInheritedAce | kSubtreeInheritance)}},
       EntryOutcome::AlreadyPresent},
      {"allow_for_another_sid_does_not_count",
       AclEntryKind::Allow,
       {.entries = {allow(kOther, kAllowEntryRights), allow(kEveryone, kGenericAll)}},
       EntryOutcome::Added},
      {"deny_for_the_sid_is_no_allow",
       AclEntryKind::Allow,
       {.entries = {deny(kCap, kDenyEntryRights)}},
       EntryOutcome::Added},
      {"object_entry_type_does_not_count",
       AclEntryKind::Allow,
       {.entries = {{.type = kObjectAllowedAceType, .mask = kAllowEntryRights, .sid = kCap}}},
       EntryOutcome::Added},
      {"empty_dacl", AclEntryKind::Allow, {}, EntryOutcome::Added},
      {"deny_with_every_write_bit_counts",
       AclEntryKind::Deny,
       {.entries = {deny(kCap, kFileGenericWrite)}},
       EntryOutcome::AlreadyPresent},
      // Access checks do not map generic rights in an object's own entries: such a deny closes nothing.
      {"deny_with_generic_write_alone_does_not_count",
       AclEntryKind::Deny,
       {.entries = {deny(kCap, kGenericWrite)}},
       EntryOutcome::Added},
      {"deny_of_synchronize_alone_does_not_count",
       AclEntryKind::Deny,
       {.entries = {deny(kCap, kSynchronize)}},
       EntryOutcome::Added},
      {"new_entry_deny_counts_when_both_bits_are_denied",
       AclEntryKind::DenyNewEntries,
       {.directory = true, .entries = {deny(kCap, kFileGenericWrite, kInheritedAce | kSubtreeInheritance)}},
       EntryOutcome::AlreadyPresent},
      {"new_entry_deny_needs_the_subfolder_bit_too",
       AclEntryKind::DenyNewEntries,
       {.directory = true, .entries = {deny(kCap, kFileWriteData)}},
       EntryOutcome::Added},
      {"link_left_untouched", AclEntryKind::Allow, {.directory = true, .link = true}, EntryOutcome::Link},
      {"deny_with_read_data_only_does_not_count",
       AclEntryKind::Deny,
       {.entries = {deny(kCap, kFileReadData)}},
       EntryOutcome::Added},
      {"allow_for_the_sid_is_no_deny",
       AclEntryKind::Deny,
       {.entries = {allow(kCap, kAllowEntryRights)}},
       EntryOutcome::Added},
      {"null_dacl_left_untouched", AclEntryKind::Allow, {.null_dacl = true}, EntryOutcome::NullDacl},
      {"file_with_a_second_name_gets_no_allow", AclEntryKind::Allow, {.links = 2}, EntryOutcome::SharedFile},
      {"file_with_a_second_name_gets_no_deny", AclEntryKind::Deny, {.links = 3}, EntryOutcome::SharedFile},
      {"file_with_a_second_name_already_denied",
       AclEntryKind::Deny,
       {.links = 2, .entries = {deny(kCap, kFileGenericWrite)}},
       EntryOutcome::AlreadyPresent},
      {"file_not_found", AclEntryKind::Deny, {.read_error = 2}, EntryOutcome::PathMissing},
      {"path_not_found", AclEntryKind::Allow, {.read_error = 3}, EntryOutcome::PathMissing},
      {"access_denied_on_read", AclEntryKind::Allow, {.read_error = 5}, EntryOutcome::Failed},
      {"write_refused", AclEntryKind::Deny, {.write_failure = "SetNamedSecurityInfoW failed: 5"}, EntryOutcome::Failed},
  };
  // Each case starts from a fresh store holding only "C:\w". An Added case must write exactly one
  // entry equal to `acl_entry_for`, and every other outcome writes none. The deny already on a
  // file with two names reports AlreadyPresent, not SharedFile, so for a deny the presence check
  // comes before the name count.
  for (const EnsureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaclStore store;
    store.paths["C:\\w"] = c.path;
    EXPECT_EQ(ensure_entry("C:\\w", c.kind, kCap, store).outcome, c.outcome);
    if (c.outcome == EntryOutcome::Added) {
      ASSERT_EQ(store.writes.size(), 1u);
      EXPECT_EQ(store.writes[0].first, "C:\\w");
      EXPECT_EQ(store.writes[0].second, acl_entry_for(c.kind, kCap));
    } else {
      EXPECT_TRUE(store.writes.empty());
    }
  }
}

// `ensure_allow_entry` returns true only when it wrote something; an unreadable path (code 5) and
// a missing one both give false rather than an error.
TEST(EnsureEntryTest, AllowReportsOnlyWhetherItAddedAndNeverFails) {
  FakeDaclStore store;
  store.paths["C:\\w"] = {};
  store.paths["C:\\locked"] = {.read_error = 5};
  EXPECT_TRUE(ensure_allow_entry("C:\\w", kCap, store));
  // The first call's add went into the store's map, so this read finds it and nothing is written.
  EXPECT_FALSE(ensure_allow_entry("C:\\w", kCap, store));  // found what the first call wrote
  EXPECT_FALSE(ensure_allow_entry("C:\\locked", kCap, store));
  EXPECT_FALSE(ensure_allow_entry("C:\\gone", kCap, store));
}

// For a deny, every reason the entry cannot be put on a path that exists is an error. The message
// quotes the path with its backslashes doubled and ends with the store's text or the reason.
TEST(EnsureEntryTest, DenyThatCannotBePutOnAnExistingPathIsAnError) {
  FakeDaclStore store;
  store.paths["C:\\w\\a.code-workspace"] = {.write_failure = "SetNamedSecurityInfoW failed: 5"};
  store.paths["C:\\w\\.tovelignore"] = {.null_dacl = true};
  store.paths["C:\\w\\locked"] = {.read_error = 5};

  auto refused = ensure_deny_entry("C:\\w\\a.code-workspace", kCap, store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot deny write access to protected path \"C:\\\\w\\\\a.code-workspace\": SetNamedSecurityInfoW failed: 5");
  auto null_dacl = ensure_deny_entry("C:\\w\\.tovelignore", kCap, store);
  ASSERT_FALSE(null_dacl);
  EXPECT_EQ(null_dacl.error().message(),
            "Cannot deny write access to protected path \"C:\\\\w\\\\.tovelignore\": it has no access list (NULL DACL)");
  auto unreadable = ensure_deny_entry("C:\\w\\locked", kCap, store);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "Cannot deny write access to protected path \"C:\\\\w\\\\locked\": GetNamedSecurityInfoW failed: 5");

  // Swapped for a link since the sets were built: the deny would land wherever the link leads.
  store.paths["C:\\w\\.git\\hooks"] = {.directory = true, .link = true};
  auto swapped = ensure_deny_entry("C:\\w\\.git\\hooks", kCap, store);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "Cannot deny write access to protected path \"C:\\\\w\\\\.git\\\\hooks\": it is a link");
  // Not one of the refusals above reached `add` with success: a link and a NULL DACL are refused
  // before writing, and the refused write failed before it was recorded.
  EXPECT_TRUE(store.writes.empty());

  // A path that is not there reads as code 2: the result is a success holding false, so there is
  // nothing to protect and no error.
  auto gone = ensure_deny_entry("C:\\w\\vanished", kCap, store);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// Fills only the writable and protected sets; callers add sealed or outside_roots entries
// themselves.
AllowSets make_sets(std::vector<std::string> writable, std::vector<std::string> protected_paths) {
  AllowSets sets;
  for (auto& p : writable) sets.writable.insert(std::move(p));
  for (auto& p : protected_paths) sets.protected_paths.insert(std::move(p));
  return sets;
}

TEST(ApplyAclEntriesTest, WritableWorkspaceGetsAllowsThenDeniesAndKeepsNoRecords) {
  FakeDaclStore store;
  store.paths["C:\\w"] = {};
  store.paths["C:\\tmp"] = {.entries = {allow(kCap, kAllowEntryRights, kInheritedAce)}};
  store.paths["C:\\w\\x.code-workspace"] = {};
  AllowSets sets = make_sets({"C:\\w", "C:\\tmp", "C:\\deleted"}, {"C:\\w\\x.code-workspace", "C:\\gone"});

  // With `workspace_readwrite` true the entries are left in place, so no records come back.
  // "C:\tmp" already has an inherited allow that counts, so it gets no write. "C:\deleted" and
  // "C:\gone" are not in the store and are passed over without error.
  auto records = apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store);
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_TRUE(records->empty());
  ASSERT_EQ(store.writes.size(), 2u);
  EXPECT_EQ(store.writes[0].first, "C:\\w");
  EXPECT_EQ(store.writes[0].second.mode, kSetAccess);
  EXPECT_EQ(store.writes[1].first, "C:\\w\\x.code-workspace");
  EXPECT_EQ(store.writes[1].second.mode, kDenyAccess);

  // A later launch finds its entries and writes nothing.
  store.writes.clear();
  // The store now holds both added entries, so every path reads as AlreadyPresent and nothing is
  // written.
  ASSERT_TRUE(apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store));
  EXPECT_TRUE(store.writes.empty());
}

// The inherited allow on ".tovel" does not satisfy the DenyNewEntries kind. The deny written has
// inheritance 0, so it stays on the folder and is not passed to the entries below it.
TEST(ApplyAclEntriesTest, SealedFolderGetsANonInheritedDenyOfNewEntries) {
  FakeDaclStore store;
  store.paths["C:\\w"] = {.directory = true};
  store.paths["C:\\w\\.tovel"] = {.directory = true,
                                 .entries = {allow(kCap, kAllowEntryRights, kInheritedAce | kSubtreeInheritance)}};
  AllowSets sets = make_sets({"C:\\w"}, {});
  sets.sealed.insert("C:\\w\\.tovel");
  ASSERT_TRUE(apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store));
  ASSERT_EQ(store.writes.size(), 2u);
  EXPECT_EQ(store.writes[1].first, "C:\\w\\.tovel");
  EXPECT_EQ(store.writes[1].second,
            (ExplicitEntry{.permissions = 0x6, .mode = kDenyAccess, .inheritance = 0, .trustee = kCap}));

  store.writes.clear();
  ASSERT_TRUE(apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store));
  EXPECT_TRUE(store.writes.empty());

  // A sealed folder whose deny cannot be written fails the whole run, as a protected path does.
  store.paths["C:\\w\\.tovel"] = {.directory = true, .write_failure = "SetSecurityInfo failed: 5"};
  EXPECT_FALSE(apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store));
}

TEST(ApplyAclEntriesTest, PathInBothSetsGetsTheAllowFirstThenTheDeny) {
  FakeDaclStore store;
  store.paths["C:\\w\\both"] = {};
  // The allow goes in before the deny, so the path ends up holding both entries in that order.
  auto records = apply_acl_entries(make_sets({"C:\\w\\both"}, {"C:\\w\\both"}), kCap, true, store);
  ASSERT_TRUE(records);
  ASSERT_EQ(store.writes.size(), 2u);
  EXPECT_EQ(store.writes[0].second.mode, kSetAccess);
  EXPECT_EQ(store.writes[1].second.mode, kDenyAccess);
}

// With `workspace_readwrite` false each entry actually added is recorded as path and SID. "C:\b"
// already holds every write bit, so it gets no write and no record.
TEST(ApplyAclEntriesTest, OtherPoliciesRecordEachChangeAndRevertRevokesInOrder) {
  FakeDaclStore store;
  store.paths["C:\\a"] = {};
  store.paths["C:\\b"] = {.entries = {allow(kCap, kWriteBits)}};
  store.paths["C:\\p"] = {};
  auto records = apply_acl_entries(make_sets({"C:\\a", "C:\\b"}, {"C:\\p"}), kCap, /*workspace_readwrite=*/false,
                                   store);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].path, "C:\\a");
  EXPECT_EQ((*records)[1].path, "C:\\p");
  EXPECT_EQ((*records)[1].sid, kCap);

  // Revokes follow the record order, allows before denies, and the vector is emptied so the same
  // records are not reverted twice.
  revert_grants(*records, store);
  EXPECT_TRUE(records->empty());
  ASSERT_EQ(store.revokes.size(), 2u);
  EXPECT_EQ(store.revokes[0], (std::pair<std::string, SidBytes>{"C:\\a", kCap}));
  EXPECT_EQ(store.revokes[1], (std::pair<std::string, SidBytes>{"C:\\p", kCap}));
}

TEST(ApplyAclEntriesTest, ProtectedPathThatCannotBeClosedEndsWithItsError) {
  FakeDaclStore store;
  // A writable path that cannot be read is only skipped, so no allow is written for it before the
  // protected path fails.
  store.paths["C:\\w"] = {.read_error = 5};  // a writable path that fails is only skipped
  store.paths["C:\\w\\.tovelignore"] = {.null_dacl = true};
  auto records = apply_acl_entries(make_sets({"C:\\w"}, {"C:\\w\\.tovelignore"}), kCap, true, store);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(),
            "Cannot deny write access to protected path \"C:\\\\w\\\\.tovelignore\": it has no access list (NULL DACL)");
  EXPECT_TRUE(store.writes.empty());
}

// A hard link in the workspace to a file elsewhere (the user's .gitconfig, a shell profile): whatever set it is
// in, the entry would land on that file, so none is written and the user is told.
TEST(ApplyAclEntriesTest, FileWithMoreThanOneNameGetsNoEntryAndAWarning) {
  // Both names of a shared file are refused whichever set holds them. The writable one is reported
  // as not opened and the protected one as left as it was. The run still succeeds, and the folders
  // get their entries.
  FakeDaclStore store;
  store.paths["C:\\w"] = {.directory = true};
  store.paths["C:\\w\\notes.txt"] = {.links = 2};
  store.paths["C:\\w\\.tovelignore"] = {.links = 2};
  store.paths["C:\\w\\.vscode"] = {.directory = true};
  AllowSets sets = make_sets({"C:\\w", "C:\\w\\notes.txt"}, {"C:\\w\\.tovelignore", "C:\\w\\.vscode"});
  std::vector<std::string> warnings;
  // Warnings are appended through the optional pointer; passing none, as the other tests do, keeps
  // the run's outcome the same.
  auto records = apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store, &warnings);
  ASSERT_TRUE(records) << records.error().message();
  std::vector<std::string> written;
  for (const auto& [path, entry] : store.writes) written.push_back(path);
  EXPECT_EQ(written, (std::vector<std::string>{"C:\\w", "C:\\w\\.vscode"}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Writable path \"C:\\\\w\\\\notes.txt\" is not opened: it is a file with 2 names (hard links), and an "
                "entry would reach every one of them",
                "Protected path \"C:\\\\w\\\\.tovelignore\" is left as it was: it is a file with 2 names (hard links), "
                "and an entry would reach every one of them; the sandboxed command may be able to change it"}));
}

TEST(ApplyAclEntriesTest, ProtectedPathOutsideEveryRootThatCannotBeClosedIsAWarning) {
  FakeDaclStore store;
  store.paths["C:\\w"] = {.directory = true};
  store.paths["C:\\w\\.git\\config"] = {};
  // A repository under Program Files whose access list the user may not change.
  store.paths["C:\\Program Files\\tpl\\.git\\config"] = {.write_failure = "SetSecurityInfo failed: 5"};
  store.paths["C:\\Program Files\\tpl\\.git\\hooks"] = {.null_dacl = true, .directory = true};
  AllowSets sets = make_sets({"C:\\w"}, {"C:\\w\\.git\\config", "C:\\Program Files\\tpl\\.git\\config",
                                         "C:\\Program Files\\tpl\\.git\\hooks"});
  // Only paths in `outside_roots` may fail softly: a failure there becomes a warning with the
  // reason, plus a note that the path is left as it was.
  sets.outside_roots.insert("C:\\Program Files\\tpl\\.git\\config");
  sets.outside_roots.insert("C:\\Program Files\\tpl\\.git\\hooks");

  std::vector<std::string> warnings;
  auto records = apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store, &warnings);
  ASSERT_TRUE(records) << records.error().message();
  // Sorted so the check does not depend on the order in which `apply_acl_entries` walks the sets;
  // the written paths below are sorted for the same reason.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Cannot deny write access to protected path \"C:\\\\Program Files\\\\tpl\\\\.git\\\\config\": "
                "SetSecurityInfo failed: 5; it lies outside every writable path and is left as it was",
                "Cannot deny write access to protected path \"C:\\\\Program Files\\\\tpl\\\\.git\\\\hooks\": it "
                "has no access list (NULL DACL); it lies outside every writable path and is left as it was",
            }));
  // Every path inside the roots is still closed.
  std::vector<std::string> written;
  for (const auto& [path, entry] : store.writes) written.push_back(path);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"C:\\w", "C:\\w\\.git\\config"}));

  // The same failure inside a root still ends the launch.
  store.paths["C:\\w\\.git\\config"] = {.write_failure = "SetSecurityInfo failed: 5"};
  // "C:\w\.git\config" is not in `outside_roots`, so the same write failure now ends the run with
  // an error.
  EXPECT_FALSE(apply_acl_entries(sets, kCap, /*workspace_readwrite=*/true, store, &warnings));
}

struct AddEntriesCase {
  const char* name;
  FakeDaclStore::Path folder;
  bool may_add;
};

// `sids_may_add_entries` is true when a given SID has an allow on the folder itself holding any
// right to add entries (0x4 alone, or generic write, is enough), or when the folder has no DACL.
// Inherit-only entries, denies, other SIDs and an unreadable folder give false.
TEST(SidsMayAddEntriesTest, AnAllowedNewEntryRightOnTheFolderItselfCounts) {
  const AddEntriesCase cases[] = {
      {"inherited_workspace_grant",
       {.directory = true, .entries = {allow(kCap, kAllowEntryRights, kInheritedAce | kSubtreeInheritance)}},
       true},
      {"add_subdirectory_only", {.directory = true, .entries = {allow(kCap, 0x4)}}, true},
      {"generic_write", {.directory = true, .entries = {allow(kCap, kGenericWrite)}}, true},
      {"inherit_only_reaches_children_not_the_folder",
       {.directory = true, .entries = {allow(kCap, kAllowEntryRights, kInheritOnlyAce | kSubtreeInheritance)}},
       false},
      {"read_only_grant", {.directory = true, .entries = {allow(kCap, 0x1200A9)}}, false},
      {"another_sid", {.directory = true, .entries = {allow(kOther, kAllowEntryRights)}}, false},
      {"deny_is_not_a_grant", {.directory = true, .entries = {deny(kCap, kAllowEntryRights)}}, false},
      {"no_dacl_opens_to_everyone", {.null_dacl = true, .directory = true}, true},
      {"unreadable", {.directory = true, .read_error = 5u}, false},
  };
  for (const auto& c : cases) {
    FakeDaclStore store;
    store.paths["C:\\parent"] = c.folder;
    const SidBytes sids[] = {kCap};
    // The case name is streamed into the failure message, since this loop has no SCOPED_TRACE.
    EXPECT_EQ(sids_may_add_entries("C:\\parent", sids, store), c.may_add) << c.name;
  }
}

}  // namespace
}  // namespace sandbox

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "utf8.h"

namespace sandbox {
namespace {

// Runs only on Windows against the real store; the directory name carries the process id so
// concurrent test runs use different folders.
TEST(SystemDaclStoreTest, EntryAddedToAFreshDirectoryIsFoundOnTheNextRead) {
  wchar_t temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  std::filesystem::path dir = std::filesystem::path(std::wstring(temp, n)) /
                              (L"sbx_acl_test_" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  // Converted to WTF-8 so the path text follows the same convention as every other path passed to
  // the store.
  std::string path = common::utf16_to_wtf8(dir.wstring());
  DaclStore& store = system_dacl_store();

  EntryResult first = ensure_entry(path, AclEntryKind::Allow, kCap, store);
  auto again = store.read(path);
  // Re-reads and checks `entry_already_present` directly, so the skip below rests on what the
  // system kept, not on `ensure_entry`'s own report.
  bool kept = again && !(*again)->is_null() &&
              entry_already_present((*again)->entries(), AclEntryKind::Allow, kCap, (*again)->is_directory());
  bool seen_as_folder = again && (*again)->is_directory() && !(*again)->is_link();
  // Two missing levels below a real folder must still be reported as PathMissing, not as Failed.
  EntryResult missing = ensure_entry(path + "\\absent\\deeper", AclEntryKind::Deny, kCap, store);
  // Every result is taken before the folder is removed, so a failing ASSERT, which returns from
  // the test, cannot leave the directory behind.
  std::filesystem::remove_all(dir);

  EXPECT_EQ(missing.outcome, EntryOutcome::PathMissing) << missing.detail;
  EXPECT_TRUE(seen_as_folder);
  // NullDacl is accepted because a file system without access lists reports one; such a system is
  // skipped, not failed.
  ASSERT_TRUE(first.outcome == EntryOutcome::Added || first.outcome == EntryOutcome::NullDacl) << first.detail;
  if (first.outcome == EntryOutcome::NullDacl || !kept) GTEST_SKIP() << "this system does not keep file DACLs";
  EXPECT_EQ(ensure_entry(path, AclEntryKind::Allow, kCap, store).outcome, EntryOutcome::AlreadyPresent);
}

}  // namespace
}  // namespace sandbox
#endif  // _WIN32
