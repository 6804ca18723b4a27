/*
 * Exercises File and the free file-system helpers through table-driven cases. Each case runs in a
 * fresh ScratchDir seeded with "file" = "abc" and then checks what is left on disk. The helpers
 * contents and put use standard streams rather than File, so every result is checked by an
 * independent path. open_or_die, read_some and read_at record a failure but carry on with an
 * unopened File or an empty string, so one bad case does not stop the table. Fault cases install a
 * ScopedFileFault callback that chooses, per call and path, whether a system error code is
 * returned instead.
 */
#include "os_file.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_error.h"
#include "scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace common {
namespace {

namespace fs = std::filesystem;

// The whole file is copied through its stream buffer into a string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // Moving out of the ostringstream (C++20) hands over its buffer instead of copying it.
  return std::move(out).str();
}

// The temporary ofstream is flushed and closed at the end of the statement, so the file is
// complete before the next line runs.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

File open_or_die(const fs::path& path, FileMode mode) {
  auto file = File::open(path, mode);
  EXPECT_TRUE(file) << file.error().message();
  // On failure a default, unopened File is returned, so the case goes on and fails on its own
  // checks.
  return file ? std::move(*file) : File();
}

std::string read_some(File& file, std::size_t length) {
  std::string out(length, '\0');
  // read may return fewer bytes than asked for. The string is cut to the count, so "" means end of
  // file, and an error also gives "".
  auto got = file.read(std::as_writable_bytes(std::span(out)));
  EXPECT_TRUE(got) << got.error().message();
  out.resize(got ? *got : 0);
  return out;
}

// read_at takes a const File and an explicit offset, so it neither uses nor moves the file's
// position.
std::string read_at(const File& file, std::size_t length, std::uint64_t offset) {
  std::string out(length, '\0');
  auto got = file.read_at(std::as_writable_bytes(std::span(out)), offset);
  EXPECT_TRUE(got) << got.error().message();
  out.resize(got ? *got : 0);
  return out;
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  // Counts only the directory's own entries, not recursively. Used to prove no temporary was left
  // behind.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// Each case works in a fresh directory holding "file" = "abc" and returns what "file" should hold afterwards.
TEST(FileTest, ReadsAndWritesSettleEveryTransferWhole) {
  // 3 MiB + 7 = 3,145,735 bytes, so the last transfer is not a round size.
  const std::string big(3 * 1024 * 1024 + 7, 'x');  // more than one system call takes at once in places
  // Eight threads write their eighths of this at once, each in pieces, the last eighth starting first.
  constexpr std::size_t kThreads = 8, kPiece = 4096, kPieces = 16;
  std::string eighths;
  // Eight runs of 4096 × 16 = 65,536 bytes each, 'a' through 'h', 524,288 bytes in all. A piece
  // landing in the wrong place shows up as a wrong letter.
  for (std::size_t t = 0; t < kThreads; ++t) eighths.append(kPiece * kPieces, static_cast<char>('a' + t));
  // Each case has a name for the trace, a body run on the seeded path, and the content "file" must
  // hold afterwards.
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> run;
    std::string expected;
  } cases[] = {
      {"read_fills_until_the_end_then_stops_short",
       [](const fs::path& path) {
         // Short reads happen only at the end: 2 of 3 bytes, then the 1 byte left of 10 asked for,
         // then 0 to mark the end of file.
         File file = open_or_die(path, FileMode::kRead);
         EXPECT_EQ(read_some(file, 2), "ab");
         EXPECT_EQ(read_some(file, 10), "c");
         EXPECT_EQ(read_some(file, 10), "");
       },
       "abc"},
      {"read_at_a_short_file_gives_what_is_there",
       [](const fs::path& path) {
         const File file = open_or_die(path, FileMode::kRead);
         // From offset 1, ten bytes asked give "bc". At offset 3 (the size) and at 1000, the
         // result is empty, not an error. The size stays 3.
         EXPECT_EQ(read_at(file, 10, 1), "bc");
         EXPECT_EQ(read_at(file, 1, 2), "c");
         EXPECT_EQ(read_at(file, 10, 3), "");
         EXPECT_EQ(read_at(file, 10, 1000), "");
         EXPECT_EQ(file.size(), 3u);
       },
       "abc"},
      {"create_truncate_empties_a_longer_file",
       [](const fs::path& path) { EXPECT_TRUE(open_or_die(path, FileMode::kCreateTruncate).write_all("z")); }, "z"},
      {"write_all_takes_a_big_buffer_whole",
       [&](const fs::path& path) {
         File file = open_or_die(path, FileMode::kCreateTruncate);
         ASSERT_TRUE(file.write_all(big));
         ASSERT_TRUE(file.sync());
         // close returns a status, so a failure on the final flush is caught before the file is
         // reread.
         ASSERT_TRUE(file.close());
         File reader = open_or_die(path, FileMode::kRead);
         auto all = reader.read_to_end();
         ASSERT_TRUE(all);
         // Compared with == rather than EXPECT_EQ, so a mismatch prints only the size instead of
         // two 3 MiB strings.
         EXPECT_TRUE(*all == big) << all->size();
         // Rewritten so the table's final check compares a short string.
         ASSERT_TRUE(open_or_die(path, FileMode::kCreateTruncate).write_all("done"));
       },
       "done"},
      {"write_all_at_overwrites_and_leaves_the_position",
       [](const fs::path& path) {
         File file = open_or_die(path, FileMode::kCreateTruncate);
         ASSERT_TRUE(file.write_all("hello world"));
         // The span of one character leaves out the literal's terminator. Overwriting offset 0
         // keeps the position at 11, so "!" lands at the end: "Jello world!".
         ASSERT_TRUE(file.write_all_at(std::as_bytes(std::span("J", 1)), 0));
         ASSERT_TRUE(file.write_all("!"));
       },
       "Jello world!"},
      {"write_all_at_from_several_threads_lands_each_write_at_its_offset_while_writeback_is_started",
       [&](const fs::path& path) {
         File file = open_or_die(path, FileMode::kCreateTruncate);
         std::vector<std::thread> threads;
         // t counts down from 7 to 0, so the thread for the last eighth starts first. The writes
         // give absolute offsets, so start order must not matter.
         for (std::size_t t = kThreads; t-- > 0;) {
           threads.emplace_back([&, t] {
             for (std::size_t piece = 0; piece < kPieces; ++piece) {
               // For example, t = 7 and piece = 0 give (112 + 0) × 4096 = 458,752, where the 'h'
               // run begins.
               const std::size_t at = (t * kPieces + piece) * kPiece;
               // All threads share one File by reference, so write_all_at must work when called at
               // the same time from several threads.
               EXPECT_TRUE(file.write_all_at(std::as_bytes(std::span(eighths).subspan(at, kPiece)), at));
               // As the index writer does: a hint amid the writes, which must change none of them.
               if (piece % 4 == 0) file.start_writeback();
             }
           });
         }
         // Joined before the lambda returns, since the threads refer to its local file and to
         // eighths.
         for (auto& thread : threads) thread.join();
       },
       eighths},
      {"append_from_two_owners_lands_at_the_end_each_time",
       [](const fs::path& path) {
         // Two independent owners in append mode. Each write goes to the current end whatever the
         // other wrote: "abc" + "1" + "22" + "333".
         File first = open_or_die(path, FileMode::kAppend);
         File second = open_or_die(path, FileMode::kAppend);
         ASSERT_TRUE(first.write_all("1"));
         ASSERT_TRUE(second.write_all("22"));
         ASSERT_TRUE(first.write_all("333"));
       },
       "abc122333"},
      {"append_creates_a_missing_file",
       [](const fs::path& path) {
         // The seeded file is removed first, so the append open has to create it.
         fs::remove(path);
         ASSERT_TRUE(open_or_die(path, FileMode::kAppend).write_all("new"));
       },
       "new"},
      {"a_moved_owner_keeps_the_file_and_close_is_once",
       [](const fs::path& path) {
         File file = open_or_die(path, FileMode::kAppend);
         File moved = std::move(file);
         // After the move, the source is unopened, and closing it still succeeds.
         EXPECT_FALSE(file.is_open());
         EXPECT_TRUE(file.close());
         ASSERT_TRUE(moved.write_all("d"));
         EXPECT_TRUE(moved.close());
         EXPECT_FALSE(moved.is_open());
         // A second close of an already closed File also succeeds.
         EXPECT_TRUE(moved.close());
       },
       "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch directory each iteration, so no case sees another's files.
    testing::ScratchDir dir;
    put(dir.path() / "file", "abc");
    c.run(dir.path() / "file");
    EXPECT_EQ(contents(dir.path() / "file"), c.expected);
  }
}

TEST(FileTest, FailuresCarryTheSystemsErrorAndLeaveNothingBehind) {
  const struct {
    const char* name;
    std::function<Status(const fs::path& dir)> run;
  } cases[] = {
      {"read_a_missing_file",
       [](const fs::path& dir) { return File::open(dir / "missing", FileMode::kRead).map([](File&&) {}); }},
      {"create_in_a_missing_directory",
       [](const fs::path& dir) {
         // map drops the opened File, so every case has the same Status type.
         return File::open(dir / "no" / "file", FileMode::kCreateTruncate).map([](File&&) {});
       }},
      {"append_in_a_missing_directory",
       [](const fs::path& dir) { return File::open(dir / "no" / "file", FileMode::kAppend).map([](File&&) {}); }},
      {"create_new_over_an_existing_file",
       [](const fs::path& dir) { return File::open(dir / "file", FileMode::kCreateNew).map([](File&&) {}); }},
      {"write_to_a_directory",
       [](const fs::path& dir) { return File::open(dir / "sub", FileMode::kCreateTruncate).map([](File&&) {}); }},
      {"write_through_a_file_opened_for_reading",
       [](const fs::path& dir) {
         File file = open_or_die(dir / "file", FileMode::kRead);
         // A File opened for reading must refuse a write with a system error.
         return file.write_all("x");
       }},
      {"replace_into_a_missing_directory_removes_the_new_file",
       [](const fs::path& dir) -> Status {
         auto file = File::create_temporary(dir / "file");
         if (!file) return fail(std::move(file.error()));
         if (auto ok = file->write_all("new"); !ok) return ok;
         // replace consumes the File. Into a missing directory it must fail and also remove the
         // temporary, which the entry count of 2 checks.
         return std::move(*file).replace(dir / "no" / "file");
       }},
      {"remove_a_missing_file", [](const fs::path& dir) { return remove_file(dir / "missing"); }},
      {"rename_a_missing_file", [](const fs::path& dir) { return rename_replacing(dir / "missing", dir / "file"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    put(dir.path() / "file", "abc");
    // "sub" gives write_to_a_directory a directory to fail on, and it is the second expected
    // entry.
    fs::create_directory(dir.path() / "sub");
    const Status result = c.run(dir.path());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("(os error "), std::string::npos) << result.error().message();
    // Whatever failed, the seeded file keeps its three bytes.
    EXPECT_EQ(contents(dir.path() / "file"), "abc");
    EXPECT_EQ(entries_in(dir.path()), 2u);  // "file" and "sub": no temporary left
  }
}

// A test's fault fails exactly the call it names, with the system's own text for its code, and the call
// touches nothing; every other call goes on as usual, and nothing fails once the fault is taken away.
TEST(FileFaultTest, TheNamedCallFailsAsTheSystemWouldAndTouchesNothing) {
#ifdef _WIN32
  const int code = ERROR_DISK_FULL;
#else
  const int code = ENOSPC;
#endif
  // call and path pick the single operation to fail. The path is matched by file name only.
  const struct {
    const char* name;
    FileCall call;
    const char* path;  // inside the case's directory
    std::function<Status(const fs::path& dir)> run;
  } cases[] = {
      {"open_for_reading", FileCall::kOpenForReading, "file",
       [](const fs::path& dir) { return File::open(dir / "file", FileMode::kRead).map([](File&&) {}); }},
      {"open_regular", FileCall::kOpenForReading, "file",
       [](const fs::path& dir) { return File::open_regular(dir / "file").map([](File&&) {}); }},
      {"open_for_writing", FileCall::kOpenForWriting, "new",
       [](const fs::path& dir) { return File::open(dir / "new", FileMode::kCreateTruncate).map([](File&&) {}); }},
      {"write", FileCall::kWrite, "file",
       [](const fs::path& dir) {
         File file = open_or_die(dir / "file", FileMode::kAppend);
         return file.write_all("more");
       }},
      {"write_at", FileCall::kWrite, "file",
       [](const fs::path& dir) {
         File file = open_or_die(dir / "file", FileMode::kAppend);
         // Positioned writes are covered by kWrite too, and they fail even before the fault's file
         // content would change.
         return file.write_all_at(std::as_bytes(std::span("x", 1)), 0);
       }},
      {"sync", FileCall::kSync, "file",
       [](const fs::path& dir) {
         File file = open_or_die(dir / "file", FileMode::kAppend);
         return file.sync();
       }},
      {"rename", FileCall::kRename, "file",
       [](const fs::path& dir) { return rename_replacing(dir / "file", dir / "moved"); }},
      {"make_directories", FileCall::kMakeDirectory, "a",
       [](const fs::path& dir) { return make_directories(dir / "a" / "b"); }},
      {"create_private_directory", FileCall::kMakeDirectory, "private",
       [](const fs::path& dir) { return create_private_directory(dir / "private").map([](bool) {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    put(dir.path() / "file", "abc");
    {
      // Every other call gets nullopt and runs normally, for example the append open that the
      // write cases need first.
      ScopedFileFault fault([&](FileCall call, const fs::path& path) -> std::optional<int> {
        // For make_directories of a/b, the fault names "a", so the very first level fails to be
        // created.
        if (call == c.call && path.filename() == c.path) return code;
        return std::nullopt;
      });
      const Status result = c.run(dir.path());
      ASSERT_FALSE(result);
      // The message must equal os_error_text(code) exactly: an injected code is reported just like
      // a real one, with no extra wording.
      EXPECT_EQ(result.error().message(), os_error_text(code));
      EXPECT_EQ(contents(dir.path() / "file"), "abc");
      // Only "file" remains, so the failed call created nothing: no "new", "moved", "a" or
      // "private".
      EXPECT_EQ(entries_in(dir.path()), 1u);
    }
    // The fault is removed when its scope ends, so the same run must now succeed in the same
    // directory.
    EXPECT_TRUE(c.run(dir.path())) << "once the fault is gone";
  }
}

TEST(FileTest, ReplaceSwapsInTheWholeNewFileWhileReadersHoldTheOld) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "target";
  put(target, "old content");
  File reader = open_or_die(target, FileMode::kRead);
  // The temporary is placed in the target's own directory, so the replace is a rename within one
  // directory.
  auto file = File::create_temporary(target);
  ASSERT_TRUE(file) << file.error().message();
  const fs::path temporary = file->path();
  EXPECT_EQ(temporary.parent_path(), dir.path());
  EXPECT_TRUE(temporary.filename().string().starts_with("target.")) << temporary;
  EXPECT_TRUE(temporary.filename().string().ends_with(".tmp")) << temporary;
  ASSERT_TRUE(file->write_all("new"));
  // The new content is synced before it is swapped in.
  ASSERT_TRUE(file->sync());
#ifdef _WIN32
  // Wine knows only the older rename, which every reader of the target blocks; the retries are the replace
  // test's own (replace_retry_test.cpp).
  reader = File();
#endif
  auto replaced = std::move(*file).replace(target);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(contents(target), "new");
  EXPECT_FALSE(fs::exists(temporary));
#ifndef _WIN32
  EXPECT_EQ(read_some(reader, 100), "old content");  // the reader keeps the file it opened
#endif
  // Only the target remains: the temporary's name is gone.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  // A missing target is created.
  auto second = File::create_temporary(dir.path() / "fresh");
  ASSERT_TRUE(second);
  // A temporary with nothing written replaces a missing name and creates it empty.
  ASSERT_TRUE(std::move(*second).replace(dir.path() / "fresh"));
  EXPECT_EQ(contents(dir.path() / "fresh"), "");
}

TEST(FileSystemTest, EntriesDirectoriesAndTreesAsTheIndexWriterSeesThem) {
  testing::ScratchDir dir;
  const fs::path file = dir.path() / "file";
  put(file, "abcd");
  const struct {
    const char* name;
    fs::path path;
    EntryType type;
  } entries[] = {
      {"missing", dir.path() / "missing", EntryType::kMissing},
      {"missing_parent", dir.path() / "missing" / "child", EntryType::kMissing},
      {"regular", file, EntryType::kRegular},
      {"directory", dir.path(), EntryType::kDirectory},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // A missing path, even one under a missing parent, is a value (kMissing), not an error.
    auto type = entry_type(e.path);
    ASSERT_TRUE(type) << type.error().message();
    EXPECT_EQ(*type, e.type);
    // path_exists must agree with entry_type in every case.
    EXPECT_EQ(path_exists(e.path), e.type != EntryType::kMissing);
  }
  EXPECT_EQ(regular_file_size(file), 4u);
  // regular_file_size has a value only for a regular file. A directory or a missing path gives
  // none.
  EXPECT_FALSE(regular_file_size(dir.path()));
  EXPECT_FALSE(regular_file_size(dir.path() / "missing"));

  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_directories(deep));
  ASSERT_TRUE(make_directories(deep));  // an existing directory is success
  EXPECT_TRUE(fs::is_directory(deep));
  // make_directories fails when a file sits in the path or at its end, but succeeds on an existing
  // directory.
  EXPECT_FALSE(make_directories(file / "sub"));  // a file in the way
  EXPECT_FALSE(make_directories(file));
  const fs::path own = dir.path() / "own";
  // Returns true when it made the directory, false when the name is already taken, and an error
  // when the parent is missing, since it creates one level only.
  EXPECT_EQ(create_private_directory(own), true);
  EXPECT_EQ(create_private_directory(own), false);                         // the name is taken
  EXPECT_EQ(create_private_directory(file), false);                        // by a file, too
  EXPECT_FALSE(create_private_directory(dir.path() / "missing" / "own"));  // one level only
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  // Only the owner may read, write or enter the new directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  put(deep / "leaf", "x");
  sync_directory(deep);
  remove_tree(dir.path() / "a");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  remove_tree(file);
  EXPECT_FALSE(fs::exists(file));
  remove_tree(dir.path() / "missing");  // nothing there: nothing to do
}

// Files the program keeps itself are read whole, however long, whoever chose their path.
TEST(FileTest, WholeFilesAreReadToTheirEnd) {
  testing::ScratchDir dir;
  std::string large;
  // Lines of increasing numbers make every region different, so a chunk dropped or repeated
  // changes the content. The loop stops once the size reaches 3 MiB + 7.
  for (std::size_t i = 0; large.size() < 3 * (1 << 20) + 7; ++i) large += std::to_string(i) + "\n";
  put(dir.path() / "empty", "");
  put(dir.path() / "small", "abc");
  put(dir.path() / "large", large);
  const struct {
    const char* name;
    fs::path path;
    std::optional<std::string> content;  // nothing: an error
  } cases[] = {
      {"missing", dir.path() / "missing", std::nullopt},
      {"empty", dir.path() / "empty", ""},
      {"small", dir.path() / "small", "abc"},
      {"large_past_many_chunks", dir.path() / "large", large},
  };
  for (const auto& c : cases) {
    // Each path is read once per PathChosenBy value, and both must give the same result.
    for (PathChosenBy chosen_by : {PathChosenBy::kProgram, PathChosenBy::kContent}) {
      SCOPED_TRACE(std::string(c.name) + (chosen_by == PathChosenBy::kContent ? " chosen by content" : ""));
      auto content = read_file(c.path, chosen_by);
      ASSERT_EQ(content.has_value(), c.content.has_value());
      if (content) {
        EXPECT_EQ(*content, *c.content);
      } else {
        // ENOENT and ERROR_FILE_NOT_FOUND alike
        EXPECT_TRUE(content.error().message().ends_with(" (os error 2)")) << content.error().message();
      }
    }
  }
}

// Files whose kind the program did not choose: only a regular file is read, and only as much as asked for.
TEST(FileTest, RegularFileHeadsAreReadBoundedAndNothingElseIsReadAtAll) {
  testing::ScratchDir dir;
  const fs::path file = dir.path() / "file";
  put(file, "abcdef");
  const fs::path large = dir.path() / "large";
  put(large, std::string(200'000, 'z'));
  // 6 is exactly the file's size, so a limit equal to the size returns the whole file. 0 gives an
  // empty head, not an error.
  const struct {
    const char* name;
    fs::path path;
    std::size_t max_bytes;
    std::optional<std::string> head;  // nothing: refused
  } cases[] = {
      {"whole_file_below_the_limit", file, 100, "abcdef"},
      {"exactly_the_limit", file, 6, "abcdef"},
      {"cut_at_the_limit", file, 4, "abcd"},
      {"nothing_asked", file, 0, ""},
      {"cut_past_one_chunk", large, 70'000, std::string(70'000, 'z')},
      {"directory", dir.path(), 10, std::nullopt},
      {"missing", dir.path() / "missing", 10, std::nullopt},
#ifndef _WIN32
      // A FIFO's open would wait for a writer, a device's reads never end.
      {"fifo", dir.path() / "fifo", 10, std::nullopt},
      {"device", "/dev/zero", 10, std::nullopt},
      {"link_to_a_file", dir.path() / "link", 10, "abcdef"},
#endif
  };
#ifndef _WIN32
  // The FIFO and link are created after the table, which holds only their paths.
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(file, dir.path() / "link");
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = read_regular_file_head(c.path, c.max_bytes);
    // read_regular_file_head and open_regular must accept and refuse the same paths. A symlink to
    // a regular file is followed.
    EXPECT_EQ(head.has_value(), c.head.has_value());
    // Contents are compared only when both exist. A mismatch in presence is already reported
    // above.
    if (head && c.head) {
      EXPECT_EQ(*head, *c.head);
    }
    EXPECT_EQ(File::open_regular(c.path).has_value(), c.head.has_value());
  }
  // What open_regular gives is an ordinary file for reading.
  auto opened = File::open_regular(file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 6u);
  // Three bytes from offset 2 of "abcdef" give "cde".
  EXPECT_EQ(read_at(*opened, 3, 2), "cde");
}

// A lock file's name stands for one holder at a time; whoever holds it deletes it on letting go, and a file
// that no one holds (its holder gone) is the next locker's.
TEST(LockFileTest, OneHolderAtATimeAndTheNameGoesWithTheHolder) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "dir.lock";
  // Locking a missing name reports kMissing and does not create it.
  EXPECT_EQ(LockFile::lock_existing(path).state(), LockState::kMissing);
  {
    auto first = LockFile::create(path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->state(), LockState::kLocked);
    // A second create on a held name still succeeds as a value, in state kTaken, not as an error.
    auto second = LockFile::create(path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->state(), LockState::kTaken);
    EXPECT_EQ(LockFile::lock_existing(path).state(), LockState::kTaken);
    // Moving keeps the lock held and the file in place.
    const LockFile moved = std::move(*first);
    EXPECT_TRUE(moved.locked());
    EXPECT_EQ(LockFile::lock_existing(path).state(), LockState::kTaken);
    EXPECT_TRUE(fs::exists(path));
  }
  // Once every holder is gone at the scope's end, the name is deleted.
  EXPECT_FALSE(fs::exists(path));

  put(path, "");  // as a process that ended while holding it leaves it on POSIX
  {
    const LockFile stale = LockFile::lock_existing(path);
    // An existing file that no one holds is simply locked.
    EXPECT_EQ(stale.state(), LockState::kLocked);
    EXPECT_EQ(LockFile::lock_existing(path).state(), LockState::kTaken);
    auto again = LockFile::create(path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->state(), LockState::kTaken);
  }
  EXPECT_FALSE(fs::exists(path));

  // Creating under a missing directory is an error carrying the system's code.
  auto nowhere = LockFile::create(dir.path() / "missing" / "dir.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message().find("(os error ") != std::string::npos) << nowhere.error().message();
}

TEST(FileTest, TheDestructorKeepsTheErrorAboutToBeReported) {
  testing::ScratchDir dir;
  // errno is set again at 548, because opening may change it.
  errno = ENOSPC;
  {
    File file = open_or_die(dir.path() / "file", FileMode::kCreateTruncate);
    errno = ENOSPC;
  }
  // Closing in the destructor must leave errno as it was, so an error about to be reported is not
  // overwritten by cleanup.
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace common
