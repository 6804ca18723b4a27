/*
 * Tests the per-commit index cache on disk: directory names, writing and parsing metadata.json,
 * when a finished index is reused, how stale or foreign contents at a commit's path get replaced,
 * and how concurrent writers settle on one directory. write_sample writes a three-document index
 * under counting_commit_id(), and each parameterized case alters or prepares the cache before
 * checking what find_complete, write_disk_index or finalize_staging report. An index of
 * other_commit_id() is written beside it where a case needs one, to check that its files, copied
 * or linked in, never pass for this commit's index. FIFOs, devices, sparse files, links and fork
 * are exercised only off Windows, and verbatim paths only on Windows.
 */
#include "disk_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "index_test_support.h"
#include "index_writer.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pellum {
namespace {

namespace fs = std::filesystem;
using testing::counting_commit_id;
using testing::dir_entries;
using testing::Posting;
using testing::read_bytes;
using testing::TempDir;
using testing::VectorStream;
using testing::write_bytes;

// The hex form of counting_commit_id(), as the first test asserts; the name of the sample's final
// directory in the cache.
constexpr std::string_view kHex = "000102030405060708090a0b0c0d0e0f10111213";

// The whole file as text, for comparing metadata.json exactly.
std::string read_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

// Writes the sample through write_disk_index: three paths, one holding a backslash, and three
// postings. A probe, if given, records whether the stream was read and released, which the reuse
// test checks.
common::Result<DiskIndex> write_sample(const fs::path& cache, std::uint64_t git_revision,
                                       VectorStream::Probe* probe = nullptr,
                                       CommitIdView commit_id = counting_commit_id()) {
  std::vector<Posting> postings{{3, {0, 1}}, {70, {1}}, {900, {0, 2, 300}}};
  return write_disk_index(cache, commit_id, git_revision, {"README.md", "src/main.rs", "sub\\lib.rs"},
                          std::make_unique<VectorStream>(std::move(postings), probe), "github-sparse-freq", {});
}
// One document per path passed above.
constexpr std::uint64_t kSampleDocuments = 3;

// Another commit's finished index, of one document, written into `cache`.
std::array<std::uint8_t, 20> other_commit_id() {
  // Differs from counting_commit_id() only in its last byte, all of whose bits are flipped: 0x13,
  // the last byte of kHex, becomes 0xEC.
  auto id = counting_commit_id();
  id[19] ^= 0xFF;
  return id;
}
fs::path write_other_commits_index(const fs::path& cache) {
  // A one-document index at revision 1; returns its final directory, named after the other commit.
  auto written = write_disk_index(cache, other_commit_id(), 1, {"other.txt"},
                                  std::make_unique<VectorStream>(std::vector<Posting>{{5, {0}}}), "github-sparse-freq",
                                  {});
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(written) << written.error().message();
  return cache / commit_hex(other_commit_id());
}

// Complete when complete_index_documents finds a document count for this commit.
bool complete(const fs::path& dir) { return complete_index_documents(dir, counting_commit_id()).has_value(); }

// A staging name is the commit's hex, ".staging.", the first number in decimal and the second in
// lower-case hex: 4242 and 255 give ".staging.4242.ff", and 2^64 - 1 gives sixteen f's.
TEST(DiskIndexNamesTest, DirectoryNames) {
  const auto commit = counting_commit_id();
  EXPECT_EQ(commit_hex(commit), kHex);
  EXPECT_EQ(staging_dir_name(commit, 4242, 255), std::string(kHex) + ".staging.4242.ff");
  EXPECT_EQ(staging_dir_name(commit, 1, 0xFFFFFFFFFFFFFFFFull), std::string(kHex) + ".staging.1.ffffffffffffffff");
}

// Two stagings of one commit get distinct directories, both directly in the cache beside the final
// one, and already created; until finalized, writes and metadata go to the staging directory.
TEST(DiskIndexNamesTest, StagingDirectoriesAreFreshAndBesideTheFinalOne) {
  TempDir cache;
  auto a = DiskIndex::create_staging(cache.path(), counting_commit_id());
  auto b = DiskIndex::create_staging(cache.path(), counting_commit_id());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->final_dir(), cache.path() / kHex);
  ASSERT_TRUE(a->staging_dir() && b->staging_dir());
  EXPECT_NE(*a->staging_dir(), *b->staging_dir());
  EXPECT_EQ(a->staging_dir()->parent_path(), cache.path());
  EXPECT_TRUE(fs::is_directory(*a->staging_dir()));
  EXPECT_EQ(a->write_dir(), *a->staging_dir());
  EXPECT_EQ(a->metadata_path(), *a->staging_dir() / "metadata.json");
  // The name pattern, with whatever numbers were chosen.
  EXPECT_TRUE(std::regex_match(a->staging_dir()->filename().string(),
                               std::regex(std::string(kHex) + R"(\.staging\.[0-9]+\.[0-9a-f]+)")));
}

// No spaces and no trailing newline; the largest revision is printed in full decimal.
TEST(MetadataFileTest, WrittenCompactWithoutNewline) {
  EXPECT_EQ(format_metadata_json({4, 0}), R"({"version":4,"git_revision":0})");
  EXPECT_EQ(format_metadata_json({4, 18446744073709551615ull}), R"({"version":4,"git_revision":18446744073709551615})");
}

// A text and the revision it must parse to; a case without one must be refused.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> git_revision;  // nothing: the file is refused
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class MetadataParseTest : public ::testing::TestWithParam<ParseCase> {};

// Accepted text must always give version 4 together with the expected revision.
TEST_P(MetadataParseTest, AcceptsOnlyTheExpectedShape) {
  auto parsed = parse_metadata_json(GetParam().text);
  if (!GetParam().git_revision) {
    EXPECT_FALSE(parsed);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->version, 4u);
  EXPECT_EQ(parsed->git_revision, *GetParam().git_revision);
}

// depth 3 gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Only the last value of a duplicated key is judged, so an invalid earlier one does not matter;
// nesting 20 deep under another key is accepted and 10000 deep is refused, as are a byte order
// mark, comments and trailing text.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataParseTest,
    ::testing::Values(
        ParseCase{"compact", R"({"version":4,"git_revision":1234})", 1234},
        ParseCase{"keys_reversed_with_white_space", " {\r\n\t\"git_revision\" : 9 ,\n \"version\" : 4 }\n", 9},
        ParseCase{"extra_key_of_any_value", R"({"version":4,"extra":[1,{"a":null}],"git_revision":2})", 2},
        ParseCase{"later_duplicate_counts", R"({"version":4,"git_revision":1,"git_revision":5})", 5},
        ParseCase{"largest_revision", R"({"version":4,"git_revision":18446744073709551615})", 18446744073709551615ull},
        ParseCase{"moderate_nesting_under_other_key", R"({"x":)" + nested(20) + R"(,"version":4,"git_revision":3})", 3},
        ParseCase{"missing_revision", R"({"version":4})", std::nullopt},
        ParseCase{"missing_version", R"({"git_revision":4})", std::nullopt},
        ParseCase{"version_as_string", R"({"version":"4","git_revision":1})", std::nullopt},
        ParseCase{"version_as_fraction", R"({"version":4.0,"git_revision":1})", std::nullopt},
        ParseCase{"version_too_large", R"({"version":4294967296,"git_revision":1})", std::nullopt},
        ParseCase{"negative_revision", R"({"version":4,"git_revision":-1})", std::nullopt},
        ParseCase{"revision_past_u64", R"({"version":4,"git_revision":18446744073709551616})", std::nullopt},
        ParseCase{"revision_null", R"({"version":4,"git_revision":null})", std::nullopt},
        ParseCase{"revision_array", R"({"version":4,"git_revision":[1]})", std::nullopt},
        ParseCase{"later_duplicate_invalid", R"({"version":4,"git_revision":1,"git_revision":true})", std::nullopt},
        ParseCase{"earlier_duplicate_invalid", R"({"version":"4","git_revision":[1],"version":4,"git_revision":6})",
                  6},
        ParseCase{"trailing_text", R"({"version":4,"git_revision":1} x)", std::nullopt},
        ParseCase{"two_objects", R"({"version":4,"git_revision":1}{})", std::nullopt},
        ParseCase{"top_level_array", R"([{"version":4,"git_revision":1}])", std::nullopt},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"version\":4,\"git_revision\":1}", std::nullopt},
        ParseCase{"invalid_utf8_in_string", "{\"version\":4,\"git_revision\":1,\"k\":\"\xC3\x28\"}", std::nullopt},
        ParseCase{"comment", "{\"version\":4,/*x*/\"git_revision\":1}", std::nullopt},
        ParseCase{"nesting_past_limit", R"({"x":)" + nested(10000) + R"(,"version":4,"git_revision":3})", std::nullopt},
        ParseCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A finished index of the sample, altered by each case.
struct CompleteCase {
  // A change to the sample's final directory, and whether find_complete must still take it as
  // finished.
  const char* name;
  std::function<void(const fs::path&)> alter;
  bool complete;
  friend void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }
};

// Sets the exact size, cutting or zero-extending the file.
void resize(const fs::path& path, std::uintmax_t size) { fs::resize_file(path, size); }
// Cuts `bytes` off the end (negative) or appends that many zero bytes.
void change_size(const fs::path& path, std::intmax_t bytes) {
  // The size goes through a signed type so that a negative change works: a 100-byte file with -1
  // becomes 99 bytes.
  fs::resize_file(path, static_cast<std::uintmax_t>(static_cast<std::intmax_t>(fs::file_size(path)) + bytes));
}

// Reads the whole file, sets one byte and writes it all back.
void patch(const fs::path& path, std::size_t at, std::uint8_t value) {
  auto bytes = read_bytes(path);
  bytes[at] = value;
  write_bytes(path, std::string(bytes.begin(), bytes.end()));
}

class FindCompleteTest : public ::testing::TestWithParam<CompleteCase> {};

// Written at revision 1 and then altered; find_complete must reuse only what is still a whole
// index of this version for this commit, and when it does, it reports the final directory, no
// staging directory and the sample's count.
TEST_P(FindCompleteTest, ReuseOnlyAWholeIndexOfThisVersionAndCommit) {
  TempDir cache;
  auto written = write_sample(cache.path(), 1);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->document_count(), kSampleDocuments);
  GetParam().alter(written->final_dir());
  auto found = DiskIndex::find_complete(cache.path(), counting_commit_id());
  EXPECT_EQ(found.has_value(), GetParam().complete);
  if (found) {
    EXPECT_EQ(found->final_dir(), cache.path() / kHex);
    EXPECT_FALSE(found->staging_dir());
    EXPECT_EQ(found->document_count(), kSampleDocuments);
  }
}

// metadata.json holding the sample's content padded with spaces to `size` bytes.
void pad_metadata(const fs::path& dir, std::size_t size) {
  // The content is 30 bytes; resizing to 512 adds 482 spaces after the closing brace, and trailing
  // white space parses.
  std::string text = R"({"version":4,"git_revision":1})";
  text.resize(size, ' ');
  write_bytes(dir / "metadata.json", text);
}

// Puts the files of another commit's finished index, made beside it in the cache, in the directory.
void copy_other_commits_index(const fs::path& dir) {
  // The other index is written in the cache, this directory's parent, so that its files can be
  // copied over this one's.
  const fs::path other = write_other_commits_index(dir.parent_path());
  for (const char* name : {"index.bin", "postings.bin", "metadata.json"}) {
    // Removed first: the Windows build's copy_file refuses to overwrite whatever the options say.
    fs::remove(dir / name);
    // Only the three files are replaced; the directory keeps this commit's name.
    fs::copy_file(other / name, dir / name);
  }
}

// commit_id_of_another_commit sets byte 19 of the last 76 bytes to 0xEC, which is
// other_commit_id()'s last byte (0x13 ^ 0xFF), so the archive names the other commit while the
// directory name still names this one. The padding cases put the metadata size limit between 512
// bytes, accepted, and 513, refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindCompleteTest,
    ::testing::Values(
        CompleteCase{"as_written", [](const fs::path&) {}, true},
        CompleteCase{"metadata_reordered_with_extra_key",
                     [](const fs::path& d) {
                       // A different revision and extra key still count as finished, since only
                       // version 4 and a valid revision are required of the metadata.
                       write_bytes(d / "metadata.json",
                                   "{ \"git_revision\": 3,\n \"more\": [1, 2],\n \"version\": 4 }\n");
                     },
                     true},
        CompleteCase{"metadata_version_3",
                     [](const fs::path& d) { write_bytes(d / "metadata.json", R"({"version":3,"git_revision":1})"); },
                     false},
        CompleteCase{"metadata_version_5",
                     [](const fs::path& d) { write_bytes(d / "metadata.json", R"({"version":5,"git_revision":1})"); },
                     false},
        CompleteCase{"metadata_missing", [](const fs::path& d) { fs::remove(d / "metadata.json"); }, false},
        CompleteCase{"metadata_not_utf8",
                     [](const fs::path& d) {
                       // A lone 0xFF byte is never valid UTF-8, so the key makes the whole file
                       // invalid.
                       write_bytes(d / "metadata.json", "{\"version\":4,\"git_revision\":1,\"\xFF\":0}");
                     },
                     false},
        CompleteCase{"postings_missing", [](const fs::path& d) { fs::remove(d / "postings.bin"); }, false},
        CompleteCase{"index_is_a_directory",
                     [](const fs::path& d) {
                       // A directory of the same name, so that a check by existence alone would
                       // pass it.
                       fs::remove(d / "index.bin");
                       fs::create_directory(d / "index.bin");
                     },
                     false},
        // A crash can leave files that exist but were cut short; they must not pass for a finished index.
        CompleteCase{"index_empty", [](const fs::path& d) { resize(d / "index.bin", 0); }, false},
        CompleteCase{"index_cut_in_archive", [](const fs::path& d) { resize(d / "index.bin", 60); }, false},
        CompleteCase{"index_cut_in_term_table", [](const fs::path& d) { resize(d / "index.bin", 20); }, false},
        // The header still agrees with the term table; only the archive's root, read from the file's end, can
        // tell a cut or an addition behind it.
        CompleteCase{"index_lost_its_last_byte", [](const fs::path& d) { change_size(d / "index.bin", -1); }, false},
        CompleteCase{"index_lost_four_bytes", [](const fs::path& d) { change_size(d / "index.bin", -4); }, false},
        CompleteCase{"index_lost_its_root", [](const fs::path& d) { change_size(d / "index.bin", -76); }, false},
        CompleteCase{"index_cut_to_table_and_root",
                     [](const fs::path& d) { resize(d / "index.bin", 16 + 8 * 3 + 76); }, false},
        CompleteCase{"index_grew_a_byte", [](const fs::path& d) { change_size(d / "index.bin", 1); }, false},
        CompleteCase{"index_grew_four_bytes", [](const fs::path& d) { change_size(d / "index.bin", 4); }, false},
        CompleteCase{"index_grew_a_root", [](const fs::path& d) { change_size(d / "index.bin", 76); }, false},
        CompleteCase{"index_wrong_magic", [](const fs::path& d) { patch(d / "index.bin", 0, 'X'); }, false},
        CompleteCase{"index_wrong_format_version", [](const fs::path& d) { patch(d / "index.bin", 4, 5); }, false},
        CompleteCase{"postings_cut_short",
                     [](const fs::path& d) { resize(d / "postings.bin", fs::file_size(d / "postings.bin") - 1); },
                     false},
        CompleteCase{"postings_empty", [](const fs::path& d) { resize(d / "postings.bin", 0); }, false},
        // Only the name of the directory says which commit it is for; the archive says so too, and counts.
        CompleteCase{"commit_id_of_another_commit",
                     [](const fs::path& d) { patch(d / "index.bin", fs::file_size(d / "index.bin") - 76 + 19, 0xEC); },
                     false},
        CompleteCase{"another_commits_index_copied_in", copy_other_commits_index, false},
        // A valid metadata.json is short; a longer one is neither read whole nor taken for a finished index's.
        CompleteCase{"metadata_padded_to_the_limit", [](const fs::path& d) { pad_metadata(d, 512); }, true},
        CompleteCase{"metadata_a_byte_past_the_limit", [](const fs::path& d) { pad_metadata(d, 513); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// What only a POSIX file system makes easily: files that are no regular files, huge sparse ones, links.
INSTANTIATE_TEST_SUITE_P(
    PosixCases, FindCompleteTest,
    ::testing::Values(
        // Opening a FIFO for reading waits for a writer that never comes.
        CompleteCase{"metadata_is_a_fifo",
                     [](const fs::path& d) {
                       // The FIFO replaces the metadata file itself; the case passes only if
                       // find_complete returns instead of waiting on the open.
                       fs::remove(d / "metadata.json");
                       ASSERT_EQ(mkfifo((d / "metadata.json").c_str(), 0600), 0);
                     },
                     false},
        CompleteCase{"index_is_a_fifo",
                     [](const fs::path& d) {
                       fs::remove(d / "index.bin");
                       ASSERT_EQ(mkfifo((d / "index.bin").c_str(), 0600), 0);
                     },
                     false},
        CompleteCase{"postings_links_to_a_fifo",
                     [](const fs::path& d) {
                       // The FIFO sits beside the directory in the cache, reached only through the
                       // link that replaces postings.bin.
                       ASSERT_EQ(mkfifo((d.parent_path() / "fifo").c_str(), 0600), 0);
                       fs::remove(d / "postings.bin");
                       fs::create_symlink(d.parent_path() / "fifo", d / "postings.bin");
                     },
                     false},
        CompleteCase{"metadata_is_a_device",
                     [](const fs::path& d) {
                       fs::remove(d / "metadata.json");
                       // Reading /dev/zero never ends, so only a size limit or a refusal of
                       // devices ends the read.
                       fs::create_symlink("/dev/zero", d / "metadata.json");
                     },
                     false},
        // Read whole, 8 GiB of holes ended the process for want of memory.
        CompleteCase{"metadata_sparse_8_gib",
                     [](const fs::path& d) { resize(d / "metadata.json", std::uintmax_t{8} << 30); }, false},
        CompleteCase{"metadata_links_to_a_valid_file",
                     [](const fs::path& d) {
                       // The valid metadata is moved out and linked back in, so the index stays
                       // finished: links to a regular file are followed, not refused.
                       fs::rename(d / "metadata.json", d.parent_path() / "kept.json");
                       fs::create_symlink(d.parent_path() / "kept.json", d / "metadata.json");
                     },
                     true},
        CompleteCase{"directory_links_to_another_commits_index",
                     [](const fs::path& d) {
                       // The commit's directory itself becomes a link to the other commit's
                       // finished index, which must not pass for this commit's.
                       const fs::path other = write_other_commits_index(d.parent_path());
                       fs::remove_all(d);
                       fs::create_directory_symlink(other, d);
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// A second write of the same commit finds the first index finished and returns it instead of
// writing again.
TEST(DiskIndexReuseTest, CompleteIndexIsReturnedWithoutWriting) {
  TempDir cache;
  auto first = write_sample(cache.path(), 1);
  ASSERT_TRUE(first) << first.error().message();
  const auto index_bytes = read_bytes(first->final_dir() / "index.bin");

  VectorStream::Probe probe;
  // Revision 2 here, so the metadata left at revision 1 below shows that nothing was rewritten.
  auto again = write_sample(cache.path(), 2, &probe);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->final_dir(), first->final_dir());
  EXPECT_EQ(again->document_count(), kSampleDocuments);
  EXPECT_FALSE(again->staging_dir());
  // The stream is never read but is still released.
  EXPECT_FALSE(probe.next_called);
  EXPECT_TRUE(probe.released);
  EXPECT_EQ(read_text(again->final_dir() / "metadata.json"), R"({"version":4,"git_revision":1})");
  EXPECT_EQ(read_bytes(again->final_dir() / "index.bin"), index_bytes);
  // No staging directory was left in the cache.
  EXPECT_EQ(dir_entries(cache.path()), std::vector<std::string>{std::string(kHex)});
}

// What sits at the per-commit path before the write, and is not a finished index of this version.
struct StaleCase {
  // Something at the commit's final path that must be replaced, not reused.
  const char* name;
  std::function<void(const fs::path& final_dir)> prepare;
  friend void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }
};

class StaleDirectoryTest : public ::testing::TestWithParam<StaleCase> {};

// The write at revision 99 must replace whatever prepare left and end with a finished index whose
// metadata carries 99.
TEST_P(StaleDirectoryTest, IsReplacedByTheFreshIndex) {
  TempDir cache;
  GetParam().prepare(cache.path() / kHex);
  auto index = write_sample(cache.path(), 99);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->final_dir(), cache.path() / kHex);
  EXPECT_EQ(index->document_count(), kSampleDocuments);
  EXPECT_TRUE(complete(index->final_dir()));
  EXPECT_EQ(read_text(index->final_dir() / "metadata.json"), R"({"version":4,"git_revision":99})");
  // Neither the staging directory nor the old directory is left behind; another commit's index beside it
  // (what a link pointed to) stays as it was.
  std::vector<std::string> entries = dir_entries(cache.path());
  const fs::path other = cache.path() / commit_hex(other_commit_id());
  // An index of the other commit exists only in cases that wrote one; std::erase returns how many
  // names it removed, and if one was there, it must still be whole with its one document.
  if (std::erase(entries, commit_hex(other_commit_id())) > 0) {
    EXPECT_EQ(complete_index_documents(other, other_commit_id()), std::optional<std::uint64_t>(1));
  }
  // Apart from that, only the commit's final directory remains.
  EXPECT_EQ(entries, std::vector<std::string>{std::string(kHex)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleDirectoryTest,
    ::testing::Values(StaleCase{"older_version",
                                [](const fs::path& d) {
                                  // A whole set of files, but metadata.json names version 3.
                                  fs::create_directory(d);
                                  write_bytes(d / "index.bin", "old");
                                  write_bytes(d / "postings.bin", "old");
                                  write_bytes(d / "metadata.json", R"({"version":3,"git_revision":1})");
                                }},
                      StaleCase{"partial",
                                [](const fs::path& d) {
                                  // A directory holding only postings.bin.
                                  fs::create_directory(d);
                                  write_bytes(d / "postings.bin", "part");
                                }},
                      StaleCase{"truncated_after_crash",
                                [](const fs::path& d) {
                                  // A real sample is written in a sibling directory, its final
                                  // directory is moved into place and the now empty sibling
                                  // removed, and then index.bin is cut to 16 bytes.
                                  auto other = d.parent_path() / "elsewhere";
                                  fs::create_directory(other);
                                  ASSERT_TRUE(write_sample(other, 1));
                                  fs::rename(other / kHex, d);
                                  fs::remove(other);
                                  resize(d / "index.bin", 16);
                                }},
                      StaleCase{"empty_directory", [](const fs::path& d) { fs::create_directory(d); }},
                      StaleCase{"plain_file", [](const fs::path& d) { write_bytes(d, "not a directory"); }},
                      StaleCase{"another_commits_index_copied_in",
                                [](const fs::path& d) {
                                  // Another commit's files under this commit's name.
                                  fs::create_directory(d);
                                  copy_other_commits_index(d);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(PosixCases, StaleDirectoryTest,
                         ::testing::Values(StaleCase{"link_to_another_commits_index",
                                                     [](const fs::path& d) {
                                                       // The final path is a link to another commit's
                                                       // directory; replacing it must leave that directory
                                                       // whole, which the check in the test above looks
                                                       // for.
                                                       fs::create_directory_symlink(
                                                           write_other_commits_index(d.parent_path()), d);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// A staging directory is made first, and another writer then finishes the same commit before it is
// finalized.
TEST(DiskIndexFinalizeTest, AnotherWritersCompleteIndexIsKept) {
  TempDir cache;
  auto staging = DiskIndex::create_staging(cache.path(), counting_commit_id());
  ASSERT_TRUE(staging);
  write_bytes(*staging->staging_dir() / "index.bin", "mine");
  // Meanwhile another writer finishes the same commit.
  ASSERT_TRUE(write_sample(cache.path(), 5));

  // A staged count of 7, unlike the sample's 3, shows which index's count is reported.
  auto done = DiskIndex::finalize_staging(std::move(*staging), /*staged_documents=*/7);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->final_dir(), cache.path() / kHex);
  EXPECT_FALSE(done->staging_dir());
  EXPECT_EQ(read_text(done->final_dir() / "metadata.json"), R"({"version":4,"git_revision":5})");
  // Reported with the count of what is there, not of what was staged.
  EXPECT_EQ(done->document_count(), kSampleDocuments);
  EXPECT_EQ(dir_entries(cache.path()), std::vector<std::string>{std::string(kHex)});
}

// The staging directory is deleted, so its rename fails while nothing stands at the final path.
TEST(DiskIndexFinalizeTest, FailedRenameWithNothingInPlaceIsReported) {
  TempDir cache;
  auto staging = DiskIndex::create_staging(cache.path(), counting_commit_id());
  ASSERT_TRUE(staging);
  fs::remove(*staging->staging_dir());
  auto done = DiskIndex::finalize_staging(std::move(*staging), /*staged_documents=*/0);
  ASSERT_FALSE(done);
  // The error text begins with the failed rename and carries the OS error code.
  EXPECT_THAT(done.error().text(), ::testing::HasSubstr("(os error "));
  EXPECT_THAT(done.error().text(), ::testing::StartsWith("failed to rename '"));
  EXPECT_TRUE(dir_entries(cache.path()).empty());
}

#ifndef _WIN32
// Finalizing a DiskIndex that has no staging directory, here a finished one from write_sample,
// ends the process with this message.
TEST(DiskIndexFinalizeDeathTest, WithoutStagingDirectoryIsABrokenInvariant) {
  TempDir cache;
  auto written = write_sample(cache.path(), 1);
  ASSERT_TRUE(written);
  EXPECT_DEATH((void)DiskIndex::finalize_staging(std::move(*written), /*staged_documents=*/0),
               "finalize_staging called without staging directory");
}
#endif

TEST(DiskIndexRaceTest, ConcurrentWritersOfOneCommitAllReportTheOneIndex) {
  TempDir cache;
  constexpr int kWriters = 4;
  // optional, because each slot is filled only when its thread has finished.
  std::vector<std::optional<common::Result<DiskIndex>>> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Each thread writes only its own slot, so the vector needs no lock.
    threads.emplace_back([&cache, &results, i] { results[i].emplace(write_sample(cache.path(), 11)); });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    // Every writer must succeed and report the one final directory with the sample's count.
    ASSERT_TRUE(r && *r) << (*r).error().message();
    EXPECT_EQ((*r)->final_dir(), cache.path() / kHex);
    EXPECT_EQ((*r)->document_count(), kSampleDocuments);
  }
  // One finished directory remains, and no staging directory.
  EXPECT_TRUE(complete(cache.path() / kHex));
  EXPECT_EQ(dir_entries(cache.path()), std::vector<std::string>{std::string(kHex)});
}

#ifndef _WIN32
// Writers in two processes write the same commit at the same time.
TEST(DiskIndexRaceTest, TwoProcessesWritingOneCommitBothSucceed) {
  TempDir cache;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports its result only through its exit status; _exit ends it without returning
  // into the test, so none of the parent's test state runs in the child.
  if (child == 0) _exit(write_sample(cache.path(), 11) ? 0 : 1);
  auto mine = write_sample(cache.path(), 11);
  int status = 0;
  // Waited for before the asserts, so the child has finished before the cache is checked.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(complete(cache.path() / kHex));
  EXPECT_EQ(dir_entries(cache.path()), std::vector<std::string>{std::string(kHex)});
}
#endif

#ifdef _WIN32
// A verbatim path keeps the cache path free of forward slashes; files written through it must read
// back byte for byte.
TEST(DiskIndexWindowsTest, VerbatimPathsKeepBackslashesAndFilesStayBinary) {
  TempDir cache;
  std::wstring verbatim = L"\\\\?\\" + fs::absolute(cache.path()).make_preferred().wstring();
  while (!verbatim.empty() && verbatim.back() == L'\\') verbatim.pop_back();
  auto index = write_sample(fs::path(verbatim), 3);
  ASSERT_TRUE(index) << index.error().message();
  // Not one forward slash may appear anywhere in the final path.
  EXPECT_EQ(index->final_dir().wstring().find(L'/'), std::wstring::npos);
  EXPECT_EQ(index->final_dir().wstring(), verbatim + L"\\" + std::wstring(kHex.begin(), kHex.end()));
  EXPECT_TRUE(complete(index->final_dir()));
  // Read back through the plain path, the metadata must match exactly, with no line endings added.
  EXPECT_EQ(read_text(cache.path() / kHex / "metadata.json"), R"({"version":4,"git_revision":3})");
  // A finished index written through the verbatim path is found through it again.
  EXPECT_TRUE(DiskIndex::find_complete(fs::path(verbatim), counting_commit_id()));
}
#endif

}  // namespace
}  // namespace pellum
