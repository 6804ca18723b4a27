/*
 * Tests the capability-SID helpers from the text checks up to the stored file. Text validation and
 * parsing come first, then the Xoshiro256++ generator that makes new SIDs, then decide_cap_sids,
 * which turns a file's optional content into a workspace and a readonly SID, keeping only
 * well-formed ones and calling a supplied maker for the rest. The store tests drive
 * load_or_create_cap_sids and store_cap_sids through a fake file system and then the real one.
 * They check that loading never writes, that a store replaces the file only when its JSON text
 * changes, and that failures carry the system's message.
 */
#include "win32/cap_sids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "fake_host.h"
#include "win32/sid.h"

#ifdef _WIN32
#include <windows.h>

#include <thread>

#include "win_handle.h"
#endif

namespace sandbox {
namespace {

// ---- SID texts ---------------------------------------------------------------------------------------------

struct SidTextCase {
  // Shown by SCOPED_TRACE so a failing row can be identified among the table's cases.
  const char* name;
  std::string text;
  bool capability;
};

// Only S-1-5-21 followed by exactly four decimal numbers, each 0 to 4294967295 with no leading
// zero, sign or other character, counts as a capability SID; everything else, including well-known
// SIDs and SDDL aliases, is refused.
TEST(CapabilitySidTextTest, AcceptsOnlyTheDomainFormWithFourPlain32BitNumbers) {
  const SidTextCase cases[] = {
      {"made_here", "S-1-5-21-1-2-3-4", true},
      {"extremes", "S-1-5-21-0-4294967295-0-4294967295", true},
      {"above_32_bits", "S-1-5-21-1-2-3-4294967296", false},
      {"three_numbers", "S-1-5-21-1-2-3", false},
      {"five_numbers", "S-1-5-21-1-2-3-4-5", false},
      {"leading_zero", "S-1-5-21-01-2-3-4", false},
      {"sign", "S-1-5-21-+1-2-3-4", false},
      {"empty_number", "S-1-5-21-1--3-4", false},
      {"trailing_dash", "S-1-5-21-1-2-3-4-", false},
      {"letters", "S-1-5-21-x-2-3-4", false},
      {"hex", "S-1-5-21-0x1-2-3-4", false},
      {"lower_case_s", "s-1-5-21-1-2-3-4", false},
      {"well_known_everyone", "S-1-1-0", false},
      {"builtin_administrators", "S-1-5-32-544", false},
      {"sddl_alias", "WD", false},
      {"space_inside", "S-1-5-21-1-2-3- 4", false},
      {"empty", "", false},
  };
  for (const SidTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_capability_sid_text(c.text), c.capability);
  }
}

// The expected bytes follow the standard binary SID layout: revision, sub-authority count, a
// six-byte big-endian authority, then four little-endian bytes per sub-authority, so 258 appears
// as 2, 1, 0, 0.
TEST(ParseSidTextTest, GivesTheBinaryLayout) {
  EXPECT_EQ(parse_sid_text("S-1-1-0"), (SidBytes{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(parse_sid_text("S-1-5-21-258"),
            (SidBytes{1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 2, 1, 0, 0}));
  EXPECT_EQ(parse_sid_text("S-1-5-21-x"), std::nullopt);
  // A revision other than 1 gives no bytes.
  EXPECT_EQ(parse_sid_text("S-2-5-21"), std::nullopt);
  // The binary SID format allows at most 15 sub-authorities, so a longer text is refused rather
  // than truncated.
  EXPECT_EQ(parse_sid_text("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"), std::nullopt);  // 16 sub-authorities
}

// ---- The generator -----------------------------------------------------------------------------------------

std::array<std::uint8_t, 32> words_seed(std::array<std::uint64_t, 4> words) {
  // Packs the four words little-endian: byte i takes bits 8*(i%8) of word i/8, so word 1 puts 1 in
  // seed[0] and zeros in seed[1..7].
  std::array<std::uint8_t, 32> seed{};
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(words[i / 8] >> (8 * (i % 8)));
  return seed;
}

TEST(GeneratorTest, MatchesTheReferenceXoshiro256PlusPlusOutputs) {
  // The reference implementation's outputs for the state {1, 2, 3, 4}.
  Xoshiro256PlusPlus rng(words_seed({1, 2, 3, 4}));
  const std::uint64_t expected[] = {41943041ULL,
                                    58720359ULL,
                                    3588806011781223ULL,
                                    3591011842654386ULL,
                                    9228616714210784205ULL,
                                    9973669472204895162ULL,
                                    14011001112246962877ULL,
                                    12406186145184390807ULL,
                                    15849039046786891736ULL,
                                    10450023813501588000ULL};
  // Ten outputs are compared so that any error in the state update appears well after the seed
  // words stop dominating the output.
  for (std::uint64_t e : expected) EXPECT_EQ(rng.next(), e);
}

TEST(GeneratorTest, AllZeroSeedBecomesSplitMix64FromZero) {
  // SplitMix64's first four outputs from the state 0.
  Xoshiro256PlusPlus replaced(std::array<std::uint8_t, 32>{});
  Xoshiro256PlusPlus direct(
      words_seed({0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL}));
  // Eight outputs, twice the four seeded words, show that the replacement sets the whole state and
  // keeps stepping the same way afterwards.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(replaced.next(), direct.next());
}

TEST(GeneratorTest, SidTakesTheUpperHalvesOfFourOutputsFromLittleEndianSeedWords) {
  // Bytes 0, 8, 16 and 24 set to 1..4 give the same words as words_seed({1, 2, 3, 4}), so the
  // outputs are those of the reference test above.
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  seed[8] = 2;
  seed[16] = 3;
  seed[24] = 4;
  // Each number is an output shifted right by 32: the first two outputs are below 2^32 and give 0,
  // and 3588806011781223 >> 32 gives 835584.
  EXPECT_EQ(sid_from_seed(seed), "S-1-5-21-0-0-835584-836097");
}

TEST(GeneratorTest, FreshSidsHaveTheCapabilityFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string sid = generate_random_sid();
    EXPECT_TRUE(is_capability_sid_text(sid)) << sid;
    seen.insert(sid);
  }
  // Eight draws from 128 random bits should never collide, so a duplicate points to a generator
  // that is not reseeded between calls.
  EXPECT_EQ(seen.size(), 8u);
}

// ---- The file's content ------------------------------------------------------------------------------------

const std::string kA = "S-1-5-21-1-2-3-4";
// Both constants have the capability form, so decide_cap_sids keeps them wherever they appear in a
// valid object.
const std::string kB = "S-1-5-21-5-6-7-8";

// Numbers the new SIDs so a test can tell which ones were made and in what order.
struct CountingMaker {
  int made = 0;
  // Pre-increment makes the first SID end in 1, matching kNew1, and the second in 2, matching
  // kNew2.
  std::string operator()() { return "S-1-5-21-9-9-9-" + std::to_string(++made); }
};
const std::string kNew1 = "S-1-5-21-9-9-9-1";
const std::string kNew2 = "S-1-5-21-9-9-9-2";

struct ContentCase {
  const char* name;
  std::optional<std::string> content;
  CapSids sids;
};

// Fresh SIDs are drawn in order, workspace first and then readonly, only for the fields that are
// rejected. A bare SID fills workspace and leaves readonly new. Any fault in the whole text, a
// repeated or non-string member, or a missing member makes both new.
TEST(DecideCapSidsTest, KeepsWellFormedSidsAndMakesNewOnesForEverythingElse) {
  const ContentCase cases[] = {
      {"missing_file", std::nullopt, {kNew1, kNew2}},
      {"compact_object", R"({"workspace":")" + kA + R"(","readonly":")" + kB + R"("})", {kA, kB}},
      {"spaced_object", "\n  { \"workspace\" :\n \"" + kA + "\" ,\r\n\t\"readonly\": \"" + kB + "\" }\n\n", {kA, kB}},
      {"other_order_and_extra_members",
       R"({"version":[1,{"x":null}],"readonly":")" + kB + R"(","workspace":")" + kA + R"(","v":2})", {kA, kB}},
      {"escaped_string", R"({"workspace":"S-1-5-21-1-2-3-\u0034","readonly":")" + kB + R"("})", {kA, kB}},
      {"bare_sid_with_line_break", kA + "\r\n", {kA, kNew1}},
      {"bare_sid_unicode_spaces", "\u3000" + kA + "\u00A0", {kA, kNew1}},
      {"workspace_member_only", R"({"workspace":")" + kA + R"("})", {kNew1, kNew2}},
      {"repeated_member", R"({"workspace":")" + kA + R"(","workspace":")" + kA + R"(","readonly":")" + kB + R"("})",
       {kNew1, kNew2}},
      {"member_not_a_string", R"({"workspace":1,"readonly":")" + kB + R"("})", {kNew1, kNew2}},
      {"trailing_object", R"({"workspace":"a","readonly":"b"} {})", {kNew1, kNew2}},
      {"broken_syntax", R"({"workspace":")" + kA + R"(",})", {kNew1, kNew2}},
      {"blanks_only", " \t\r\n\u2028 ", {kNew1, kNew2}},
      {"empty", "", {kNew1, kNew2}},
      {"not_utf8", "S-1-5-21-1-2-3-4\xFF", {kNew1, kNew2}},
      // A text not of the capability form would choose the trustee of every grant: never taken.
      {"object_with_foreign_workspace", R"({"workspace":"S-1-1-0","readonly":")" + kB + R"("})", {kNew1, kB}},
      {"object_with_foreign_readonly", R"({"workspace":")" + kA + R"(","readonly":"S-1-5-32-544"})", {kA, kNew1}},
      {"array_text", "[\"" + kA + "\"]", {kNew1, kNew2}},
      {"bare_sddl_alias", "WD", {kNew1, kNew2}},
      {"bare_sid_with_extra_number", kA + "-5", {kNew1, kNew2}},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A maker per case restarts the numbering, so every row expects kNew1 for its first fresh SID.
    CountingMaker maker;
    std::optional<std::string_view> content;
    // nullopt stands for a missing file; otherwise the view points into c.content, which lives for
    // the whole call.
    if (c.content) content = *c.content;
    // std::ref makes any copy taken by decide_cap_sids still count in this maker, so the numbering
    // stays one sequence.
    EXPECT_EQ(decide_cap_sids(content, std::ref(maker)), c.sids);
  }
}

// An account domain is the three numbers after 21. A stored workspace SID inside the user's domain
// or a group's domain is replaced; one differing in a single domain number is kept, and the
// built-in group has no such domain.
TEST(DecideCapSidsTest, RefusesSidsOfTheLauncherAccountDomains) {
  // The launcher's user, a group of its domain, and a built-in group.
  const std::vector<std::string> accounts = {"S-1-5-21-100-200-300-1001", "S-1-5-21-7-8-9-513", "S-1-5-32-545"};
  struct Case {
    const char* name;
    std::string workspace;
    bool kept;
  };
  const Case cases[] = {
      {"the_user_itself", "S-1-5-21-100-200-300-1001", false},
      {"another_account_of_the_user_domain", "S-1-5-21-100-200-300-500", false},
      {"an_account_of_a_group_domain", "S-1-5-21-7-8-9-1", false},
      {"a_domain_differing_in_one_number", "S-1-5-21-100-200-301-1001", true},
      {"unrelated", kA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingMaker maker;
    std::string content = R"({"workspace":")" + c.workspace + R"(","readonly":")" + kB + R"("})";
    CapSids sids = decide_cap_sids(content, std::ref(maker), accounts);
    EXPECT_EQ(sids.workspace, c.kept ? c.workspace : kNew1);
    // kB lies in none of the listed domains, so readonly is kept in every case and no second SID
    // is drawn.
    EXPECT_EQ(sids.readonly, kB);
  }
}

TEST(AccountDomainTest, TakesTheThreeNumbersAfterTwentyOne) {
  EXPECT_EQ(account_domain_of("S-1-5-21-1-2-3-4"), (std::array<std::uint32_t, 3>{1, 2, 3}));
  EXPECT_EQ(account_domain_of("S-1-5-21-1-2-3-4-5"), (std::array<std::uint32_t, 3>{1, 2, 3}));
  // At least one number must follow the three domain numbers; three alone name the domain itself.
  EXPECT_EQ(account_domain_of("S-1-5-21-1-2-3"), std::nullopt);  // the domain itself, no account
  EXPECT_EQ(account_domain_of("S-1-5-32-544"), std::nullopt);
  EXPECT_EQ(account_domain_of("S-1-1-0"), std::nullopt);
}

TEST(CapSidsJsonTest, IsOneCompactObjectWithoutLineEnd) {
  CapSids sids{.workspace = kA, .readonly = kB};
  EXPECT_EQ(sids.to_json(), R"({"workspace":"S-1-5-21-1-2-3-4","readonly":"S-1-5-21-5-6-7-8"})");
  // Quote, backslash and newline are escaped as in JSON, and an empty string stays an empty quoted
  // string.
  EXPECT_EQ((CapSids{.workspace = "a\"\\\n", .readonly = ""}).to_json(), R"({"workspace":"a\"\\\n","readonly":""})");
}

// ---- Through the file-system seam ---------------------------------------------------------------------------

TEST(CapSidStoreTest, LoadsWhatTheFileHoldsAndStoresOnlyAChange) {
  sandbox::testing::FakeFileSystem fs;
  fs.add_dir("C:\\state");
  const CapSids sids{.workspace = kA, .readonly = kB};
  EXPECT_EQ(cap_sid_path("C:\\state"), "C:\\state\\cap_sid");

  // Missing: two new SIDs, and nothing written by loading.
  const CapSids fresh = load_or_create_cap_sids("C:\\state", fs);
  EXPECT_TRUE(is_capability_sid_text(fresh.workspace));
  // Loading only decides; the file appears only after store_cap_sids is called.
  EXPECT_FALSE(fs.exists("C:\\state\\cap_sid"));

  ASSERT_TRUE(store_cap_sids("C:\\state", sids, fs));
  EXPECT_EQ(fs.content("C:\\state\\cap_sid"), sids.to_json());
  // replaces() counts whole-file replacements, so this is the first and only write so far.
  EXPECT_EQ(fs.replaces(), 1);
  EXPECT_EQ(load_or_create_cap_sids("C:\\state", fs), sids);

  // The same content again: read, not replaced.
  ASSERT_TRUE(store_cap_sids("C:\\state", sids, fs));
  // The stored text already equals to_json(), so the store reads and compares instead of
  // rewriting.
  EXPECT_EQ(fs.replaces(), 1);

  // The same SIDs in the older bare form are rewritten in the current one.
  ASSERT_TRUE(fs.write_file("C:\\state\\cap_sid", kA + "\r\n"));
  const CapSids loaded = load_or_create_cap_sids("C:\\state", fs);
  EXPECT_EQ(loaded.workspace, kA);
  ASSERT_TRUE(store_cap_sids("C:\\state", loaded, fs));
  EXPECT_EQ(fs.content("C:\\state\\cap_sid"), loaded.to_json());
  EXPECT_EQ(fs.replaces(), 2);
}

TEST(CapSidStoreTest, UnreadableFileGivesNewSidsAndAFailedWriteIsTheError) {
  sandbox::testing::FakeFileSystem fs;
  fs.add_file("C:\\state\\cap_sid", R"({"workspace":")" + kA + R"(","readonly":")" + kB + R"("})");
  fs.make_unreadable("C:\\state\\cap_sid");
  // A read failure is handled like a missing file: both SIDs are drawn fresh instead of the stored
  // ones.
  const CapSids fresh = load_or_create_cap_sids("C:\\state", fs);
  EXPECT_NE(fresh.workspace, kA);
  EXPECT_NE(fresh.readonly, kB);

  fs.fail_writes();
  auto stored = store_cap_sids("C:\\state", fresh, fs);
  ASSERT_FALSE(stored);
  // The error message keeps the system's text followed by the numeric code in parentheses.
  EXPECT_EQ(stored.error().message(), "Access is denied. (os error 5)");
}

// ---- The file itself ---------------------------------------------------------------------------------------

class CapSidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gtest random seed and the fixture's address together name the directory, so each test
    // gets its own and TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() /
           ("cap_sid_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string state_dir() const { return dir_.string(); }
  std::string read_back() const {
    // Binary mode returns the bytes unchanged, so a stray CR or LF would make the comparison with
    // to_json() fail.
    std::ifstream in(dir_ / "cap_sid", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(CapSidFileTest, StoredSidsLoadBackAndNothingElseIsLeftInTheDirectory) {
  CapSids first = load_or_create_cap_sids(state_dir(), system_host().fs);
  EXPECT_TRUE(is_capability_sid_text(first.workspace));
  EXPECT_TRUE(is_capability_sid_text(first.readonly));
  EXPECT_NE(first.workspace, first.readonly);

  ASSERT_TRUE(store_cap_sids(state_dir(), first, system_host().fs));
  EXPECT_EQ(read_back(), first.to_json());
  EXPECT_EQ(load_or_create_cap_sids(state_dir(), system_host().fs), first);

  // Replacing keeps no temporary file behind.
  CapSids second{.workspace = kA, .readonly = kB};
  ASSERT_TRUE(store_cap_sids(state_dir(), second, system_host().fs));
  EXPECT_EQ(read_back(), second.to_json());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // A single entry shows the replacement leaves only cap_sid, with no temporary or backup file.
  EXPECT_EQ(entries, 1u);
}

TEST_F(CapSidFileTest, MissingStateDirectoryFailsWithTheSystemText) {
  auto stored =
      store_cap_sids((dir_ / "absent").string(), CapSids{.workspace = kA, .readonly = kB}, system_host().fs);
  ASSERT_FALSE(stored);
  // Only the format is checked, since the system text and code for a missing directory depend on
  // the platform.
  EXPECT_NE(stored.error().message().find("(os error "), std::string::npos) << stored.error().message();
}

TEST_F(CapSidFileTest, FileIsWrittenOnlyWhenItsContentChanges) {
  const CapSids sids{.workspace = kA, .readonly = kB};
  ASSERT_TRUE(store_cap_sids(state_dir(), sids, system_host().fs));
  // A replacement would be a new file with the present time.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  std::filesystem::last_write_time(dir_ / "cap_sid", long_ago);
  // The time is read back because the file system may store it coarser than the value that was
  // set.
  const auto kept = std::filesystem::last_write_time(dir_ / "cap_sid");  // as the file system rounds it
  ASSERT_TRUE(store_cap_sids(state_dir(), sids, system_host().fs));
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "cap_sid"), kept);

  // The same SIDs in another form are written in the current one.
  {
    std::ofstream spaced(dir_ / "cap_sid", std::ios::binary | std::ios::trunc);
    spaced << "{ \"workspace\": \"" << kA << "\",\n  \"readonly\": \"" << kB << "\" }\n";
  }
  // The spaced and newline-terminated object still loads to the same SIDs, though its text differs
  // from to_json().
  ASSERT_EQ(load_or_create_cap_sids(state_dir(), system_host().fs), sids);
  ASSERT_TRUE(store_cap_sids(state_dir(), sids, system_host().fs));
  EXPECT_EQ(read_back(), sids.to_json());
}

#ifdef _WIN32
TEST_F(CapSidFileTest, ReaderWithoutDeleteSharingDelaysTheReplacementButDoesNotFailIt) {
  ASSERT_TRUE(store_cap_sids(state_dir(), CapSids{.workspace = kA, .readonly = kB}, system_host().fs));
  // Read and write sharing only, as editors and most programs open a file: neither rename can replace it while
  // it is open, so the store has to wait for the reader.
  common::UniqueHandle reader(CreateFileW((dir_ / "cap_sid").c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  const CapSids changed{.workspace = kB, .readonly = kA};
  common::Status stored;
  // The store runs on its own thread because it blocks while the reader holds the file open.
  std::thread store([&] { stored = store_cap_sids(state_dir(), changed, system_host().fs); });
  // Gives the store time to meet the open handle before the reader closes it.
  Sleep(300);
  // Closing the handle lets the waiting replacement finish, after which join returns with its
  // status.
  reader.reset();
  store.join();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(read_back(), changed.to_json());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // The delayed replacement also leaves no temporary file behind.
  EXPECT_EQ(entries, 1u);
}

TEST_F(CapSidFileTest, StoredSidOfTheLauncherUserIsNeverTaken) {
  std::vector<std::string> accounts = launcher_account_sids();
  ASSERT_FALSE(accounts.empty());
  const std::string& user = accounts.front();
  // The user's SID must have the capability form to be storable as a workspace SID; other forms
  // cannot reach this check, so the test is skipped.
  if (!is_capability_sid_text(user)) GTEST_SKIP() << "the user SID " << user << " has another form here";
  ASSERT_TRUE(store_cap_sids(state_dir(), CapSids{.workspace = user, .readonly = kB}, system_host().fs));
  CapSids loaded = load_or_create_cap_sids(state_dir(), system_host().fs);
  // The stored user SID falls in the launcher's own account domain, so loading draws a new one
  // while keeping the readonly SID.
  EXPECT_NE(loaded.workspace, user);
  EXPECT_TRUE(is_capability_sid_text(loaded.workspace));
  EXPECT_EQ(loaded.readonly, kB);
}
#endif

}  // namespace
}  // namespace sandbox
