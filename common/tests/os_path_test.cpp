/*
 * Checks the conversions between UTF-8 text and native paths, and the path queries that ask the
 * file system. path_text gives text only when the native bytes form valid text. path_display
 * always gives a printable form. os_path_text keeps the native bytes unchanged for handing to
 * libraries. path_debug quotes the path and escapes it.
 */
#include "os_path.h"

#include <fstream>

#include <gtest/gtest.h>

#include "os_random.h"

namespace common {
namespace {

TEST(OsPathTest, TextRoundTripAndDebugForm) {
  const std::string text = "dir/caf\xC3\xA9";
  EXPECT_EQ(path_text(os_path(text)), text);
  // Backslash and double quote are each escaped with a backslash, and the whole is wrapped in
  // quotes: a\b"c becomes "a\\b\"c".
  EXPECT_EQ(path_debug(os_path("a\\b\"c")), "\"a\\\\b\\\"c\"");
#ifndef _WIN32
  EXPECT_EQ(path_text(os_path("bad\xFF")), std::nullopt);
  EXPECT_EQ(path_display(os_path("bad\xFF")), "bad\xEF\xBF\xBD");
  // What a library is handed names the same file, whatever the bytes.
  EXPECT_EQ(os_path_text(os_path("bad\xFF")), "bad\xFF");
#else
  // A lone surrogate arrives from Windows as WTF-8 and is not text.
  EXPECT_EQ(path_text(os_path("bad\xED\xA0\x80")), std::nullopt);
  EXPECT_EQ(path_display(os_path("bad\xED\xA0\x80")), "bad\xEF\xBF\xBD");
  EXPECT_EQ(os_path_text(os_path("bad\xED\xA0\x80")), "bad\xED\xA0\x80");
#endif
  EXPECT_EQ(os_path_text(os_path(text)), text);
}

TEST(OsPathTest, CanonicalizeResolvesDotsAndReportsMissingPaths) {
  // A random suffix keeps runs from colliding in the shared temporary directory.
  const auto base = std::filesystem::temp_directory_path() / ("os-path-" + std::to_string(os_random_u64()));
  std::filesystem::create_directories(base / "a" / "b");
  // a/b/.. is a, and the trailing "." adds nothing, so both must resolve to the same path.
  auto resolved = canonicalize(base / "a" / "b" / ".." / ".");
  ASSERT_TRUE(resolved) << resolved.error().message();
  auto direct = canonicalize(base / "a");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*resolved, *direct);
#ifdef _WIN32
  // Canonical Windows paths carry the extended-length prefix.
  EXPECT_TRUE(resolved->native().starts_with(L"\\\\?\\"));
#endif
  auto missing = canonicalize(base / "nope");
  ASSERT_FALSE(missing);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2, so one check covers both platforms.
  EXPECT_TRUE(missing.error().message().ends_with(" (os error 2)")) << missing.error().message();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace common

namespace common {
namespace {

TEST(OsPathTest, CurrentDirectoryIsTheProcesssOwn) {
  auto current = current_directory();
  ASSERT_TRUE(current) << current.error().message();
  // Must match the standard library's view of the working directory and be absolute.
  EXPECT_EQ(*current, std::filesystem::current_path());
  EXPECT_TRUE(is_absolute_path(*current));
}

TEST(OsPathTest, AbsoluteForms) {
  EXPECT_FALSE(is_absolute_path(os_path("relative/dir")));
#ifdef _WIN32
  // Extended, UNC and drive paths with either separator all count as absolute.
  for (const char* text : {"\\\\?\\C:\\x", "\\\\?\\UNC\\server\\share", "\\\\server\\share\\x", "C:\\x", "C:/x"}) {
    EXPECT_TRUE(is_absolute_path(os_path(text))) << text;
  }
  // A drive without a root, or a root without a drive, is still relative to the process state.
  EXPECT_FALSE(is_absolute_path(os_path("C:x")));
  EXPECT_FALSE(is_absolute_path(os_path("\\x")));
#else
  EXPECT_TRUE(is_absolute_path(os_path("/tmp")));
#endif
}

}  // namespace
}  // namespace common
