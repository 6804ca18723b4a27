// The POSIX adapters of the host (host_posix.h), which the native build runs the launcher's decisions against.
#ifndef _WIN32

#include "win32/host_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace sandbox {
namespace {

// The POSIX view over a real directory: the same Windows paths the launcher uses, on a fresh temp dir.
class PosixFileSystemTest : public ::testing::Test {
 protected:
  // mkdtemp makes a fresh, uniquely named directory, so tests that run at once do not share files;
  // the fake drive C: is the folder root_/C.
  void SetUp() override {
    char tmpl[] = "/tmp/sbx-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/C/w");
  }
  // remove_all takes away the links too, without following them into their targets.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

TEST_F(PosixFileSystemTest, LinksShowAsNameSurrogatesAndCanonicalFormsAreVerbatim) {
  PosixFileSystem fs(root_);
  std::filesystem::create_directories(root_ + "/C/real/sub");
  std::filesystem::create_directory_symlink(root_ + "/C/real", root_ + "/C/w/link");

  auto plain = fs.metadata("C:\\real", /*follow_links=*/false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->is_plain_directory());
  // Not followed, a directory symlink reports as a name surrogate and not as a plain directory;
  // followed, it shows its target's kind.
  auto link = fs.metadata("C:\\w\\link", /*follow_links=*/false);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_name_surrogate());
  EXPECT_FALSE(link->is_plain_directory());
  auto followed = fs.metadata("C:\\w\\link", /*follow_links=*/true);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_plain_directory());

  // Forward slashes, a lower-case drive letter and "sub/.." are all accepted; the link is resolved
  // to C:\real, and the result carries the "\\?\" verbatim prefix.
  auto canonical = fs.canonicalize("c:/w/link/sub/../sub");
  ASSERT_TRUE(canonical) << canonical.error().message();
  EXPECT_EQ(*canonical, "\\\\?\\C:\\real\\sub");
  // A path that is not there has neither a canonical form nor metadata.
  EXPECT_FALSE(fs.canonicalize("C:\\missing"));
  EXPECT_FALSE(fs.metadata("C:\\missing", true));
}

TEST_F(PosixFileSystemTest, WritesAppendsListsAndRemoves) {
  PosixFileSystem fs(root_);
  ASSERT_TRUE(fs.create_dir_all("C:\\a\\b\\c"));
  ASSERT_TRUE(fs.create_dir_all("C:\\a\\b\\c"));  // an existing directory is fine
  ASSERT_TRUE(fs.write_file("C:\\a\\f.txt", "first"));
  // write_file replaces the whole content, so "xy" leaves nothing of "first"; the append then
  // gives "xyz\n".
  ASSERT_TRUE(fs.write_file("C:\\a\\f.txt", "xy"));
  ASSERT_TRUE(fs.append_file("C:\\a\\f.txt", "z\n"));
  EXPECT_EQ(*fs.read_file("C:\\a\\f.txt"), "xyz\n");

  std::vector<std::string> names;
  ASSERT_TRUE(fs.list_dir("C:\\a", [&](const DirEntry& e) {
    names.push_back(e.name + (e.info.is_directory ? "/" : ""));
    return true;
  }));
  // Sorted because the order in which a directory lists its entries is not fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b/", "f.txt"}));

  ASSERT_TRUE(fs.remove_file("C:\\a\\f.txt"));
  EXPECT_FALSE(fs.read_file("C:\\a\\f.txt"));
  auto missing = fs.list_dir("C:\\nope", [](const DirEntry&) { return true; });
  ASSERT_FALSE(missing);
  // The error names the system error number; 2 is the one for a missing file.
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
}

// One head-reading case: prepare fills C:\w, then read_file_head(path, max_bytes) must give head,
// or fail with error inside its message.
struct HeadCase {
  const char* name;
  void (*prepare)(const std::string& w);  // the native folder of C:\w
  const char* path;
  std::size_t max_bytes;
  std::optional<std::string> head;  // none: refused
  const char* error = "";           // text the refusal holds
};

TEST_F(PosixFileSystemTest, FileHeadsAreBoundedAndOnlyOfRegularFiles) {
  const auto digits = [](const std::string& w) { std::ofstream(w + "/f") << "0123456789"; };
  // The fifo case must fail at once instead of blocking on open until a writer appears, and
  // /dev/zero must be refused rather than read without end.
  const HeadCase cases[] = {
      {"longer_file_gives_its_head", digits, "C:\\w\\f", 4, "0123"},
      {"shorter_file_whole", digits, "C:\\w\\f", 100, "0123456789"},
      {"sparse_gigabyte_file_gives_its_head",
       [](const std::string& w) {
         std::ofstream(w + "/big");
         // resize_file makes the file 1 GiB long without writing it, so only a read bounded by
         // max_bytes gives its eight zero bytes at once.
         std::filesystem::resize_file(w + "/big", std::uintmax_t{1} << 30);
       },
       "C:\\w\\big", 8, std::string(8, '\0')},
      {"link_to_a_file_followed",
       [](const std::string& w) {
         std::ofstream(w + "/f") << "0123456789";
         std::filesystem::create_symlink(w + "/f", w + "/ln");
       },
       "C:\\w\\ln", 3, "012"},
      {"fifo_refused_without_waiting_for_a_writer",
       [](const std::string& w) { ASSERT_EQ(::mkfifo((w + "/fifo").c_str(), 0600), 0); }, "C:\\w\\fifo", 4,
       std::nullopt, "not a regular file"},
      {"endless_device_refused",
       [](const std::string& w) { std::filesystem::create_symlink("/dev/zero", w + "/zero"); }, "C:\\w\\zero", 4,
       std::nullopt, "not a regular file"},
      {"directory_refused", [](const std::string& w) { std::filesystem::create_directory(w + "/d"); }, "C:\\w\\d", 4,
       std::nullopt, "(os error 21)"},
      {"missing_file", [](const std::string&) {}, "C:\\w\\none", 4, std::nullopt, "(os error 2)"},
  };
  // Each case starts from an empty C:\w and a new PosixFileSystem, so nothing one case made is
  // seen by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = root_ + "/C/w";
    std::filesystem::remove_all(w);
    std::filesystem::create_directories(w);
    c.prepare(w);
    PosixFileSystem fs(root_);
    auto head = fs.read_file_head(c.path, c.max_bytes);
    if (c.head) {
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(*head, *c.head);
    } else {
      ASSERT_FALSE(head);
      // Refusals are told apart by text: "not a regular file" for the fifo and the device, error
      // 21 for a directory, error 2 for a missing file.
      EXPECT_NE(head.error().message().find(c.error), std::string::npos) << head.error().message();
    }
  }
}

// remove_link must delete the link itself and never what it points to.
TEST_F(PosixFileSystemTest, RemoveLinkRemovesOnlyTheLinkItself) {
  PosixFileSystem fs(root_);
  std::filesystem::create_directories(root_ + "/C/real/sub");
  std::filesystem::create_directory_symlink(root_ + "/C/real", root_ + "/C/w/.git");
  std::ofstream(root_ + "/C/w/file") << "x";

  ASSERT_TRUE(fs.remove_link("C:\\w\\.git"));
  EXPECT_FALSE(fs.metadata("C:\\w\\.git", /*follow_links=*/false));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/C/real/sub"));
  // A real directory, a regular file and a missing name are each refused, and the first two are
  // left in place.
  EXPECT_FALSE(fs.remove_link("C:\\real"));
  EXPECT_FALSE(fs.remove_link("C:\\w\\file"));
  EXPECT_FALSE(fs.remove_link("C:\\w\\missing"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/C/real"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/C/w/file"));
}

// present counts a variable that is set at all, while get gives a value only when it can be read.
TEST(PosixEnvironmentTest, PresenceCountsTheEmptyAndTheInvalidValue) {
  Environment& env = system_host().env;
  ASSERT_EQ(::setenv("SBX_PRESENT_TEST", "", 1), 0);
  EXPECT_TRUE(env.present("SBX_PRESENT_TEST"));
  EXPECT_EQ(env.get("SBX_PRESENT_TEST"), "");
  // A lone 0xFF byte is not valid UTF-8, so get gives std::nullopt even though present still says
  // the variable is set.
  ASSERT_EQ(::setenv("SBX_PRESENT_TEST", "\xFF", 1), 0);
  EXPECT_TRUE(env.present("SBX_PRESENT_TEST"));
  EXPECT_EQ(env.get("SBX_PRESENT_TEST"), std::nullopt);
  ASSERT_EQ(::unsetenv("SBX_PRESENT_TEST"), 0);
  EXPECT_FALSE(env.present("SBX_PRESENT_TEST"));
}

}  // namespace
}  // namespace sandbox

#endif  // _WIN32
