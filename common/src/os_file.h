// The one owner of an open file for both programs: open, read, write, sync, close and replace, with every rule
// about short transfers, interrupted calls and close errors settled here once, over a POSIX descriptor or a
// Windows handle. Paths reach the system unchanged (\\?\ ones included on Windows) and every failure carries
// the system's own error text.
//
//   auto file = common::File::create_temporary(target);                  // "<target>.<16 hex>.tmp"
//   if (!file) return common::fail(std::move(file.error()).context("cannot write " + name));
//   if (auto ok = file->write_all(text); !ok) return ok;
//   if (auto ok = file->sync(); !ok) return ok;
//   return std::move(*file).replace(target);                             // readers see old or new, whole
//
// Why so: the code above this layer (index formats, logs, the capability-SID file) carries no system calls and
// no #ifdef. One implementation file per system (os_file_posix.cpp, os_file_win32.cpp) is chosen by the build.
//
// The rules, the same on both systems:
// - A transfer the system cuts short is continued until done; on POSIX an interrupted call (EINTR) is made
//   again. A write that the system accepts with no byte written is an error, never a loop.
// - Every open shares reading, writing and deleting with other openers, as POSIX files always do: the programs
//   coordinate through their own lock files and through replace(), never through sharing modes, and a reader
//   must never make a replacement fail. New files get the permissions 0666 less the umask on POSIX.
// - close() reports the system's error (a late write error can surface only there), and the descriptor or
//   handle is gone afterwards whatever the result. On POSIX an interrupted close (EINTR) counts as closed with
//   no error known: Linux has released the descriptor by then, so calling close again could close a descriptor
//   another thread has just been given, and POSIX leaves the state unspecified, so nothing better is knowable.
//   Content that must be known to be on disk is sync()ed first; a sync error is always reported.
// - The destructor closes and ignores the result, keeping errno and GetLastError() as they were, so an owner
//   dropped on an error path never changes the error about to be reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace common {

#ifdef _WIN32
using NativeFile = void*;                                                                        // HANDLE
inline NativeFile no_native_file() { return reinterpret_cast<NativeFile>(~std::uintptr_t{0}); }  // INVALID_HANDLE_VALUE
#else
using NativeFile = int;
inline NativeFile no_native_file() { return -1; }
#endif

// Who chose a path that is opened. A path that some file's content names (a ".git" file's pointer, say) may
// lead on Windows to a named pipe, whose server could then act as this program: such a path is opened so that
// the server may identify the program but not act as it. No open lends the opener's rights on POSIX.
enum class PathChosenBy { kProgram, kContent };

enum class FileMode {
  kRead,            // an existing file, for reading
  kCreateTruncate,  // for writing: created, or emptied when present
  kCreateNew,       // for writing: created, an error when present; the one mode whose file can replace() another
  kAppend,          // for writing: created when missing; each write lands whole at the end of the file at that
                    // moment, whoever else appended meanwhile
};

class File {
 public:
  static Result<File> open(const std::filesystem::path& path, FileMode mode,
                           PathChosenBy chosen_by = PathChosenBy::kProgram);
  // An existing regular file (links followed) for reading; a directory, FIFO, device or socket there is an
  // error, found without waiting and without a byte read: opening a FIFO waits for a writer, and reading a
  // device or a pipe may never end. For files whose kind the program did not choose itself.
  static Result<File> open_regular(const std::filesystem::path& path, PathChosenBy chosen_by = PathChosenBy::kProgram);
  // A new file (kCreateNew) beside `target`, named after it with ".<16 random hex digits>.tmp" appended, to be
  // written and then put in target's place with replace().
  static Result<File> create_temporary(const std::filesystem::path& target);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != no_native_file(); }
  NativeFile native() const { return handle_; }
  const std::filesystem::path& path() const { return path_; }

  // Reads from the file position into `out` until it is full or the file ends: fewer bytes only at the end.
  Result<std::size_t> read(std::span<std::byte> out);
  // Reads from the file position to the end.
  Result<std::string> read_to_end();
  // Reads at `offset` until `out` is full or the file ends; several threads may read one file at once. For
  // files read only at offsets: on Windows the system moves the file position (keeping it would cost two more
  // calls per read and still race between threads).
  Result<std::size_t> read_at(std::span<std::byte> out, std::uint64_t offset) const;
  Result<std::uint64_t> size() const;

  // Writes all of `bytes` at the file position (at the end for kAppend).
  Status write_all(std::span<const std::byte> bytes);
  Status write_all(std::string_view bytes) { return write_all(std::as_bytes(std::span(bytes))); }
  // Writes all of `bytes` at `offset`, over what is there, leaving the file position alone. Several threads
  // may write one file at once, each write landing whole at its own offset; the file position is then
  // unspecified (on Windows each write moves it and puts it back, which races), so such a file is written at
  // offsets only.
  Status write_all_at(std::span<const std::byte> bytes, std::uint64_t offset);

  // Forces the content to stable storage.
  Status sync();
  // Asks the system to start writing the file's changed pages to storage and returns at once, so that a later
  // sync() finds less left to wait for. Only a hint: where the system has no such call it does nothing, and a
  // write that fails is reported by sync().
  void start_writeback() const;
  // Closes, with the rule above; closing a closed file succeeds.
  Status close();

  // Puts this file (opened with kCreateNew, written and, where it must survive a crash, synced) in the place
  // of `target` in one step and closes it: a reader of `target` sees the old file or this one, whole. On
  // failure this file is closed and removed. On Windows the rename goes through the handle with POSIX
  // semantics, so readers that share deletion do not block it; where the system does not know that rename the
  // older one by name is used; while someone else holds the target the rename is tried again for about two
  // seconds (see replace_retry.h).
  Status replace(const std::filesystem::path& target) &&;

 private:
  File(NativeFile handle, std::filesystem::path path, FileMode mode)
      : handle_(handle), path_(std::move(path)), mode_(mode) {}
  // The destructor's close: errors ignored, errno and GetLastError() kept.
  void close_quietly();

  NativeFile handle_ = no_native_file();
  std::filesystem::path path_;
  FileMode mode_ = FileMode::kRead;
};

// ---- Lock files ------------------------------------------------------------------------------------------

// What an attempt to lock a lock file found.
enum class LockState {
  kLocked,   // this owner holds the lock
  kTaken,    // someone holds it, or the name cannot be had for now (see LockFile)
  kMissing,  // no file of that name
};

// An exclusive lock that a file's name stands for. The system lets go of it when the process ends, however it
// ends (killed, its console closed), so a name that is there belongs to a running process or is a leftover
// that the next locker may take. Dropping the owner deletes the file while it is still locked, then lets go.
//
//   auto lock = common::LockFile::create(dir_path + ".lock");   // kTaken: pick another name
//   auto stale = common::LockFile::lock_existing(lock_path);      // kLocked: its holder has gone
//
// On POSIX it is an flock() on the open file, which the open file keeps (so a probe of this process's own
// never mistakes its lock for a free one), and a locker checks afterwards that the file it locked is still the
// one named: whoever held it last deletes the name while still holding it. On Windows it is the open file
// itself, shared with nobody and deleted when its last handle closes.
class LockFile {
 public:
  // Creates the file, which must not exist, and locks it. kTaken when the name is taken: a file is there,
  // held or not, or its last holder is deleting it. The system's error when it cannot be created for another
  // reason.
  static Result<LockFile> create(const std::filesystem::path& path);
  // Locks the file that is there: kMissing when there is none, kTaken when someone holds it or it cannot be
  // looked at (then it is not this program's to judge).
  static LockFile lock_existing(const std::filesystem::path& path);

  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // A default-made or moved-from owner holds nothing and reads kTaken.
  LockState state() const { return state_; }
  bool locked() const { return state_ == LockState::kLocked; }

 private:
  LockFile(LockState state, NativeFile handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)), state_(state) {}
  // Deletes the file of a held lock and lets go of it.
  void release();

  NativeFile handle_ = no_native_file();
  std::filesystem::path path_;
  LockState state_ = LockState::kTaken;
};

// ---- The file system around the files ------------------------------------------------------------------

// The size of a regular file, following links; a directory or anything else is an error.
Result<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// What is at the path itself, a link not followed (on Windows any reparse point counts as a link). The error is
// the system's, for anything but a missing path.
enum class EntryType { kMissing, kRegular, kDirectory, kLink, kOther };
Result<EntryType> entry_type(const std::filesystem::path& path);

// True when the attributes of whatever is at the path (file, directory or link) can be read.
bool path_exists(const std::filesystem::path& path);

// Creates the directory and any missing parents; an existing directory counts as success.
Status make_directories(const std::filesystem::path& path);

// Creates one directory, its parent already there, that only this user may enter where the system has
// permission bits (0700 on POSIX; on Windows it takes what its parent passes on). False, and nothing made, when
// the name is taken; the system's error otherwise.
Result<bool> create_private_directory(const std::filesystem::path& path);

// Removes a file or a directory with everything in it; links are removed, never followed. Best effort.
void remove_tree(const std::filesystem::path& path);

// Forces a directory's entries to stable storage where the system supports it; best effort.
void sync_directory(const std::filesystem::path& path);

// The whole content of an existing file (links followed), read to its end. For files the program keeps itself;
// a file of a kind or size that someone else chose is read with read_regular_file_head.
Result<std::string> read_file(const std::filesystem::path& path, PathChosenBy chosen_by = PathChosenBy::kProgram);

// At most the first `max_bytes` bytes of a regular file (as File::open_regular finds it). The text grows as
// bytes arrive, so a limit far above the file's size costs nothing, and a file far above the limit (an endless
// or sparse one) is never read whole. A caller that must refuse a longer file asks for one byte more.
Result<std::string> read_regular_file_head(const std::filesystem::path& path, std::size_t max_bytes,
                                           PathChosenBy chosen_by = PathChosenBy::kProgram);

// Opens the file in `mode` (a writing one), writes all of `bytes` and closes it: an error the close reports is
// the write's error too.
Status write_file(const std::filesystem::path& path, FileMode mode, std::string_view bytes);

// Renames a file or directory by name, replacing an existing file at `to` where the system allows it (never a
// directory on Windows). One try: a caller that expects readers in the way uses File::replace.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; its error when it cannot (a missing file included).
Status remove_file(const std::filesystem::path& path);

// ---- Failures made for tests -----------------------------------------------------------------------------

// The calls of this layer that a test can make fail as the system would (a full disk, a failing device, a
// rename across file systems, too many open files), on every system alike.
enum class FileCall {
  kOpenForReading,  // File::open with kRead, File::open_regular
  kOpenForWriting,  // File::open with a writing mode, File::create_temporary
  kWrite,           // write_all, write_all_at: the path is the file's
  kSync,            // sync: the path is the file's
  kRename,          // rename_replacing, File::replace: the path is the one renamed
  kMakeDirectory,   // make_directories (each directory it makes), create_private_directory
};

// Asked before each such call with the path it is about: a system error code (an errno value on POSIX, a
// Win32 code on Windows) makes the call fail with that error, as if the system had returned it, without
// touching anything; nothing lets the call go on.
using FileFault = std::function<std::optional<int>(FileCall call, const std::filesystem::path& path)>;

// Puts a fault in place for its lifetime, for tests. One at a time, and put in place or taken away only while
// no other thread uses this layer; the fault itself may be asked from any thread at once.
class ScopedFileFault {
 public:
  explicit ScopedFileFault(FileFault fault);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;

 private:
  FileFault fault_;
};

// What the fault in place says of a call; nothing when there is none (the one check outside tests).
std::optional<int> file_fault(FileCall call, const std::filesystem::path& path);

}  // namespace common
