// Runs the independent verifier (tools/verify_index.py) over indexes that the writer produced, and over
// damaged copies of them that it must refuse. Native only: the verifier needs the host's Python.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "index_test_support.h"
#include "index_writer.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace pellum {
namespace {

namespace fs = std::filesystem;
using testing::counting_commit_id;
using testing::Posting;
using testing::read_bytes;
using testing::TempDir;
using testing::VectorStream;
using testing::write_bytes;

// The verifier's exit status and its stdout and stderr together, taken from one log file.
struct VerifierRun {
  int exit_code;
  std::string output;
};

// Builds a shell command that runs the script from the source tree with python3 on index_dir,
// redirects both streams into a log in scratch, and reads the log back; paths are wrapped in
// single quotes for the shell.
VerifierRun run_verifier(const fs::path& index_dir, const fs::path& scratch) {
#ifdef _WIN32
  (void)index_dir;
  (void)scratch;
  // -1 equals neither 0 nor 1, so no expectation can pass here; the tests skip on Windows before
  // they get this far.
  return {-1, "not run"};
#else
  const fs::path log = scratch / "verifier.log";
  const std::string command = std::string("/usr/bin/python3 '") + PELLUM_SOURCE_DIR + "/tools/verify_index.py' '" +
                              index_dir.string() + "' >'" + log.string() + "' 2>&1";
  int status = std::system(command.c_str());
  auto out = read_bytes(log);
  // A run that did not exit normally, for example one killed by a signal, maps to -1; otherwise
  // WEXITSTATUS gives 0 to 255.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end())};
#endif
}

// Paths of every archived form: inline, exactly 8 bytes, out of line, empty, non-ASCII, submodule-style.
std::vector<std::string> sample_paths(int count) {
  // "abcdefghi" is also the text that the path_text damage case searches for.
  std::vector<std::string> paths{"", "a", "abcdefgh", "abcdefghi", "sub\\dir/file.c", "caf\xC3\xA9/\xE6\x97\xA5.txt"};
  // Generated paths are added until the list reaches count, so a count of 6 or fewer still returns
  // all six fixed paths. For example, count 8 adds "src/module_0.h" (0 % 3 is 0) and
  // "src/module_1/file.rs".
  for (int i = 0; static_cast<int>(paths.size()) < count; ++i) {
    paths.push_back("src/module_" + std::to_string(i) + (i % 3 ? "/file.rs" : ".h"));
  }
  return paths;
}

// A deterministic spread of keys and id lists, including long lists with large gaps.
std::vector<Posting> sample_postings(std::uint32_t documents, int keys) {
  std::vector<Posting> postings;
  // A fixed seed makes every run write the same index.
  std::uint64_t state = 12345;
  auto next = [&state] {
    // A 64-bit linear congruential step that wraps modulo 2^64; shifting right by 33 returns the
    // top 31 bits.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::uint32_t key = 0;
  for (int k = 0; k < keys; ++k) {
    // Each key grows by 1 to 100000, so keys are strictly increasing and never repeat.
    key += 1 + next() % 100000;
    std::vector<std::uint32_t> ids;
    // Ids start at 0 to 4 and grow by strictly positive gaps: 1 to 3 for every seventh key (k % 7
    // == 0), giving dense lists, and 1 to 200 otherwise, giving sparse ones, all below documents.
    for (std::uint32_t id = next() % 5; id < documents; id += 1 + next() % (k % 7 == 0 ? 3 : 200)) ids.push_back(id);
    // A starting id at or above documents gives an empty list; id 0 makes sure each key still has
    // one id.
    if (ids.empty()) ids.push_back(0);
    postings.push_back({key, std::move(ids)});
  }
  return postings;
}

// On a write failure EXPECT_TRUE records a non-fatal failure and an empty path is returned, so the
// test goes on running.
fs::path write_index(const fs::path& cache, int documents, int keys) {
  auto index =
      write_disk_index(cache, counting_commit_id(), 42, sample_paths(documents),
                       std::make_unique<VectorStream>(sample_postings(documents, keys)), "github-sparse-freq", {});
  EXPECT_TRUE(index) << index.error().message();
  return index ? index->final_dir() : fs::path();
}

struct SizeCase {
  const char* name;
  int documents;
  int keys;
  // Lets gtest print the parameter by its name instead of its raw bytes.
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class VerifierAcceptsTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(VerifierAcceptsTest, WrittenIndexPassesEveryCheck) {
#ifdef _WIN32
  GTEST_SKIP() << "the verifier runs natively";
#endif
  TempDir cache;
  // The empty case calls write_disk_index directly with no paths, because sample_paths(0) would
  // still return six paths.
  fs::path dir = GetParam().documents == 0
                     ? [&] {
                         auto index = write_disk_index(cache.path(), counting_commit_id(), 0, {},
                                                       std::make_unique<VectorStream>(std::vector<Posting>{}),
                                                       "github-sparse-freq", {});
                         return index ? index->final_dir() : fs::path();
                       }()
                     : write_index(cache.path(), GetParam().documents, GetParam().keys);
  auto run = run_verifier(dir, cache.path());
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The naming lambda puts each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Sizes, VerifierAcceptsTest,
                         ::testing::Values(SizeCase{"empty", 0, 0}, SizeCase{"few", 7, 20},
                                           SizeCase{"many_probe_groups", 2000, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
  const char* name;
  std::function<void(const fs::path& dir)> damage;
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// Reads the whole file, changes it in memory and writes it back over the same path.
void patch(const fs::path& path, std::function<void(std::vector<std::uint8_t>&)> change) {
  auto bytes = read_bytes(path);
  change(bytes);
  write_bytes(path, std::string(bytes.begin(), bytes.end()));
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Reads a little-endian 32-bit value. The top byte is cast to uint32_t before the shift by 24 so
  // that a set high bit cannot move into int's sign bit; the lower bytes become int and still fit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class VerifierRefusesTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(VerifierRefusesTest, DamagedIndexFails) {
#ifdef _WIN32
  GTEST_SKIP() << "the verifier runs natively";
#endif
  TempDir cache;
  fs::path dir = write_index(cache.path(), 40, 30);
  // The untouched index must pass first, so a later refusal can only come from the damage.
  ASSERT_EQ(run_verifier(dir, cache.path()).exit_code, 0);
  GetParam().damage(dir);
  auto run = run_verifier(dir, cache.path());
  EXPECT_EQ(run.exit_code, 1) << run.output;
  // rfind with start position 0 is a starts-with test: the output must begin with "verify_index:
  // ".
  EXPECT_EQ(run.output.rfind("verify_index: ", 0), 0u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, VerifierRefusesTest,
    ::testing::Values(
        DamageCase{
            "postings_cut_short",
            [](const fs::path& d) { fs::resize_file(d / "postings.bin", fs::file_size(d / "postings.bin") - 1); }},
        DamageCase{"postings_lead_byte",
                   [](const fs::path& d) { patch(d / "postings.bin", [](auto& b) { b[0] = 1; }); }},
        DamageCase{"term_keys_out_of_order",
                   [](const fs::path& d) {
                     // Swaps the 4-byte word at offset 16 with the one at offset 24 of index.bin.
                     patch(d / "index.bin",
                           [](auto& b) { std::swap_ranges(b.begin() + 16, b.begin() + 20, b.begin() + 24); });
                   }},
        DamageCase{"metadata_offset", [](const fs::path& d) { patch(d / "index.bin", [](auto& b) { b[12] += 8; }); }},
        DamageCase{"slot_bucket_swapped_id",
                   [](const fs::path& d) {
                     patch(d / "index.bin", [](auto& b) {
                       // The bucket of slot 0 sits right before the control bytes.
                       std::size_t root = b.size() - 76;
                       // The word at root + 28 is read as a signed offset from its own position,
                       // which gives the table's start; the lowest bit of the byte 4 before that
                       // is then flipped.
                       std::size_t table = root + 28 + static_cast<std::int32_t>(u32_at(b, root + 28));
                       b[table - 4] ^= 1;
                     });
                   }},
        DamageCase{"control_byte",
                   [](const fs::path& d) {
                     patch(d / "index.bin", [](auto& b) {
                       std::size_t root = b.size() - 76;
                       std::size_t table = root + 28 + static_cast<std::int32_t>(u32_at(b, root + 28));
                       // The capacity is read from root + 36, so table + capacity + 2 lies past
                       // the first capacity control bytes.
                       std::size_t capacity = u32_at(b, root + 36);
                       b[table + capacity + 2] ^= 0x01;  // the mirror of slot 2's control byte
                     });
                   }},
        DamageCase{"path_text",
                   [](const fs::path& d) {
                     patch(d / "index.bin", [](auto& b) {
                       // Subtracting 1 from the end leaves out the literal's terminating NUL, so
                       // only the nine letters are matched; ASSERT_NE inside this void lambda
                       // returns only from the lambda.
                       auto at = std::search(b.begin(), b.end(), std::begin("abcdefghi"), std::end("abcdefghi") - 1);
                       ASSERT_NE(at, b.end());
                       at[2] = 'X';
                     });
                   }},
        DamageCase{"root_padding",
                   [](const fs::path& d) { patch(d / "index.bin", [](auto& b) { b[b.size() - 10] = 1; }); }},
        DamageCase{
            "metadata_json_newline",
            [](const fs::path& d) { write_bytes(d / "metadata.json", "{\"version\":4,\"git_revision\":42}\n"); }},
        DamageCase{"metadata_json_version",
                   [](const fs::path& d) { write_bytes(d / "metadata.json", R"({"version":3,"git_revision":42})"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellum
