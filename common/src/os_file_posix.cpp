// File over a POSIX descriptor.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_error.h"
#include "os_file.h"

namespace common {
namespace {

tl::unexpected<Error> fail_errno() { return fail(os_error_text(errno)); }

// A test's failure for the call, as the system would have reported it.
std::optional<tl::unexpected<Error>> faulted(FileCall call, const std::filesystem::path& path) {
  if (auto code = file_fault(call, path)) return fail(os_error_text(*code));
  return std::nullopt;
}

int open_flags(FileMode mode) {
  switch (mode) {
    case FileMode::kRead: return O_RDONLY;
    case FileMode::kCreateTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case FileMode::kCreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    case FileMode::kAppend: return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

// Calls `transfer(done)` until `length` bytes have moved, continuing after short and interrupted transfers.
// Returns how many moved: fewer than `length` only when a read met the end of the file.
template <class Transfer>
Result<std::size_t> transfer_all(std::size_t length, bool writing, Transfer transfer) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = transfer(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) {
      if (writing) return fail("the system took none of the bytes to write");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Whether the open file is still the one at `path`: whoever held a lock file last deletes its name.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat open_file;
  struct stat named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

}  // namespace

// Who chose the path makes no difference here: no open lends this process's rights to whatever is reached.
Result<File> File::open(const std::filesystem::path& path, FileMode mode, PathChosenBy) {
  if (auto failed = faulted(mode == FileMode::kRead ? FileCall::kOpenForReading : FileCall::kOpenForWriting, path)) {
    return *failed;
  }
  int fd;
  do fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  return File(fd, path, mode);
}

Result<File> File::open_regular(const std::filesystem::path& path, PathChosenBy) {
  if (auto failed = faulted(FileCall::kOpenForReading, path)) return *failed;
  // O_NONBLOCK so that the open of a FIFO returns at once; O_NOCTTY so that a terminal never becomes ours.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  File file(fd, path, FileMode::kRead);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Reads of a regular file then behave as those of any file opened with open().
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno();
  return file;
}

Result<std::size_t> File::read(std::span<std::byte> out) {
  return transfer_all(out.size(), /*writing=*/false,
                      [&](std::size_t done) { return ::read(handle_, out.data() + done, out.size() - done); });
}

Result<std::size_t> File::read_at(std::span<std::byte> out, std::uint64_t offset) const {
  return transfer_all(out.size(), /*writing=*/false, [&](std::size_t done) {
    return ::pread(handle_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return fail_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::write_all(std::span<const std::byte> bytes) {
  if (auto failed = faulted(FileCall::kWrite, path_)) return *failed;
  auto written = transfer_all(bytes.size(), /*writing=*/true, [&](std::size_t done) {
    return ::write(handle_, bytes.data() + done, bytes.size() - done);
  });
  if (!written) return fail(std::move(written.error()));
  return {};
}

Status File::write_all_at(std::span<const std::byte> bytes, std::uint64_t offset) {
  if (auto failed = faulted(FileCall::kWrite, path_)) return *failed;
  auto written = transfer_all(bytes.size(), /*writing=*/true, [&](std::size_t done) {
    return ::pwrite(handle_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
  if (!written) return fail(std::move(written.error()));
  return {};
}

Status File::sync() {
  if (auto failed = faulted(FileCall::kSync, path_)) return *failed;
  if (::fsync(handle_) != 0) return fail_errno();
  return {};
}

void File::start_writeback() const {
#ifdef __linux__
  // Offset 0 and length 0 cover the whole file; without a wait flag the call only queues the pages.
  (void)::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Status File::close() {
  const int fd = std::exchange(handle_, no_native_file());
  if (fd < 0) return {};
  // EINTR: the descriptor is released all the same, and nothing more can be learnt (see the header).
  if (::close(fd) != 0 && errno != EINTR) return fail_errno();
  return {};
}

void File::close_quietly() {
  if (!is_open()) return;
  const int saved = errno;
  (void)close();
  errno = saved;
}

// A rename over a file that others hold open always succeeds here, so there is nothing to try again.
Status File::replace(const std::filesystem::path& target) && {
  // Closed first: a late write error must stop the file from taking the target's place.
  Status done = close();
  if (done) {
    if (auto failed = faulted(FileCall::kRename, path_)) done = *failed;
  }
  if (done && ::rename(path_.c_str(), target.c_str()) != 0) done = fail_errno();
  if (!done) (void)::unlink(path_.c_str());
  return done;
}

Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto failed = faulted(FileCall::kRename, from)) return *failed;
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

// ---- Lock files ------------------------------------------------------------------------------------------

Result<LockFile> LockFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return LockFile(LockState::kTaken, no_native_file(), path);
    return fail_errno();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // Someone took the fresh file for a leftover and deletes it: the name is taken for now.
    if (error == EWOULDBLOCK) return LockFile(LockState::kTaken, no_native_file(), path);
    ::unlink(path.c_str());
    return fail(os_error_text(error));
  }
  if (!still_named(fd, path)) {
    ::close(fd);
    return LockFile(LockState::kTaken, no_native_file(), path);
  }
  return LockFile(LockState::kLocked, fd, path);
}

LockFile LockFile::lock_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return LockFile(errno == ENOENT ? LockState::kMissing : LockState::kTaken, no_native_file(), path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return LockFile(LockState::kTaken, no_native_file(), path);
  }
  return LockFile(LockState::kLocked, fd, path);
}

void LockFile::release() {
  const int fd = std::exchange(handle_, no_native_file());
  if (fd < 0) return;
  // Deleted while still locked, so that nobody takes the name for a leftover's in between.
  if (still_named(fd, path_)) ::unlink(path_.c_str());
  ::close(fd);
}

// ---- The file system around the files ------------------------------------------------------------------

Result<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

Result<EntryType> entry_type(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryType::kMissing;
    return fail_errno();
  }
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryType::kRegular;
  return EntryType::kOther;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status make_directories(const std::filesystem::path& path) {
  if (auto failed = faulted(FileCall::kMakeDirectory, path)) return *failed;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(error));
  }
  if (error != ENOENT) return fail(os_error_text(error));
  // A missing parent: make it, then try again.
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail(os_error_text(error));
  if (auto ok = make_directories(parent); !ok) return ok;
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return fail_errno();
}

Result<bool> create_private_directory(const std::filesystem::path& path) {
  if (auto failed = faulted(FileCall::kMakeDirectory, path)) return *failed;
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST || errno == EADDRINUSE) return false;
  return fail_errno();
}

void remove_tree(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (DIR* dir = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const auto& name : names) remove_tree(path / name);
  }
  ::rmdir(path.c_str());
}

void sync_directory(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace common
