#include "file_ops.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "os_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pellum {
namespace {

#ifdef _WIN32
// INVALID_HANDLE_VALUE is (HANDLE)-1.
constexpr std::intptr_t kNoHandle = -1;
std::uint32_t last_error() { return GetLastError(); }
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// WriteFile and ReadFile take 32-bit lengths.
constexpr std::size_t kMaxIoChunk = 1u << 30;
#else
constexpr std::intptr_t kNoHandle = -1;
std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }
#endif

common::Error os_error(std::uint32_t code) {
#ifdef _WIN32
  return common::Error(common::os_error_text(static_cast<unsigned long>(code)));
#else
  return common::Error(common::os_error_text(static_cast<int>(code)));
#endif
}
tl::unexpected<common::Error> fail_last_error() { return common::fail(os_error(last_error())); }

// An input file owned for the duration of one read.
class InputFile {
 public:
  static common::Result<InputFile> open(const std::filesystem::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_last_error();
    return InputFile(reinterpret_cast<std::intptr_t>(h));
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_last_error();
    return InputFile(fd);
#endif
  }
  InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile() {
    if (handle_ == kNoHandle) return;
#ifdef _WIN32
    CloseHandle(as_handle(handle_));
#else
    ::close(static_cast<int>(handle_));
#endif
  }

  // Reads up to `length` bytes from `offset`, fewer only at the end of the file.
  common::Result<std::string> read_at(std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
#ifdef _WIN32
      OVERLAPPED at{};
      std::uint64_t pos = offset + got;
      at.Offset = static_cast<DWORD>(pos);
      at.OffsetHigh = static_cast<DWORD>(pos >> 32);
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min(length - got, kMaxIoChunk));
      if (!ReadFile(as_handle(handle_), out.data() + got, want, &n, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return fail_last_error();
      }
#else
      ssize_t n = ::pread(static_cast<int>(handle_), out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_last_error();
      }
#endif
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  common::Result<std::uint64_t> size() {
#ifdef _WIN32
    LARGE_INTEGER size;
    if (!GetFileSizeEx(as_handle(handle_), &size)) return fail_last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
#else
    struct stat st;
    if (::fstat(static_cast<int>(handle_), &st) != 0) return fail_last_error();
    return static_cast<std::uint64_t>(st.st_size);
#endif
  }

 private:
  explicit InputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace

OutputFile::OutputFile(std::intptr_t handle, std::size_t buffer_size)
    : handle_(handle), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

common::Result<OutputFile> OutputFile::create(const std::filesystem::path& path, std::size_t buffer_size) {
#ifdef _WIN32
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last_error();
  return OutputFile(reinterpret_cast<std::intptr_t>(h), buffer_size);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_last_error();
  return OutputFile(fd, buffer_size);
#endif
}

common::Status OutputFile::flush_buffer() {
  std::size_t done = 0;
  while (done < used_) {
#ifdef _WIN32
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(used_ - done, kMaxIoChunk));
    if (!WriteFile(as_handle(handle_), buffer_.data() + done, want, &n, nullptr)) return fail_last_error();
#else
    ssize_t n = ::write(static_cast<int>(handle_), buffer_.data() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_error();
    }
#endif
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
  return {};
}

common::Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (handle_ == kNoHandle) return common::fail("write to a closed file");
  while (!bytes.empty()) {
    if (used_ == buffer_.size()) {
      if (auto ok = flush_buffer(); !ok) return ok;
    }
    std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

common::Status OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (handle_ == kNoHandle) return common::fail("write to a closed file");
  // Buffered bytes may cover the same place; they must reach the file first so they cannot overwrite these.
  if (auto ok = flush_buffer(); !ok) return ok;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = offset + done;
#ifdef _WIN32
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxIoChunk));
    if (!WriteFile(as_handle(handle_), bytes.data() + done, want, &n, &position)) return fail_last_error();
#else
    ssize_t n = ::pwrite(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_error();
    }
#endif
    done += static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  // A positioned write moves the file pointer of a synchronous handle; later appends must go to the end.
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(as_handle(handle_), zero, nullptr, FILE_END)) return fail_last_error();
#endif
  return {};
}

common::Status OutputFile::finish() {
  if (handle_ == kNoHandle) return common::fail("finish of a closed file");
  if (auto ok = flush_buffer(); !ok) return ok;
    // The index is renamed into place right after its files are written: without this, a crash soon after the
    // rename could leave a directory that looks complete but holds truncated files.
#ifdef _WIN32
  if (!FlushFileBuffers(as_handle(handle_))) return fail_last_error();
  HANDLE h = as_handle(std::exchange(handle_, kNoHandle));
  if (!CloseHandle(h)) return fail_last_error();
#else
  if (::fsync(static_cast<int>(handle_)) != 0) return fail_last_error();
  int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  if (::close(fd) != 0) return fail_last_error();
#endif
  return {};
}

void OutputFile::close() {
  if (handle_ == kNoHandle) return;
  (void)flush_buffer();
#ifdef _WIN32
  CloseHandle(as_handle(handle_));
#else
  ::close(static_cast<int>(handle_));
#endif
  handle_ = kNoHandle;
}

common::Result<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
#ifdef _WIN32
  // Opening the file follows links; a directory cannot be opened without backup semantics.
  auto file = InputFile::open(path);
  if (!file) return common::fail(std::move(file.error()));
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_last_error();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return common::fail("not a regular file");
  return file->size();
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail_last_error();
  if (!S_ISREG(st.st_mode)) return common::fail("not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
#endif
}

common::Result<EntryType> entry_type(const std::filesystem::path& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return EntryType::kMissing;
    return common::fail(os_error(error));
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::kOther;
  return EntryType::kRegular;
#else
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryType::kMissing;
    return fail_last_error();
  }
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryType::kRegular;
  return EntryType::kOther;
#endif
}

bool path_exists(const std::filesystem::path& path) {
#ifdef _WIN32
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

common::Result<std::string> read_file(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return common::fail(std::move(file.error()));
  auto size = file->size();
  if (!size) return common::fail(std::move(size.error()));
  if (*size > SIZE_MAX / 2) return common::fail("file too large to read");
  return file->read_at(0, static_cast<std::size_t>(*size));
}

common::Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::size_t length) {
  auto file = InputFile::open(path);
  if (!file) return common::fail(std::move(file.error()));
  return file->read_at(offset, length);
}

common::Status write_whole_file(const std::filesystem::path& path, std::string_view text) {
  auto file = OutputFile::create(path, text.size());
  if (!file) return common::fail(std::move(file.error()));
  if (auto ok = file->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !ok) return ok;
  return file->finish();
}

common::Status make_directories(const std::filesystem::path& path) {
#ifdef _WIN32
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return common::fail(os_error(error));
  }
  if (error != ERROR_PATH_NOT_FOUND) return common::fail(os_error(error));
#else
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return common::fail(os_error(static_cast<std::uint32_t>(error)));
  }
  if (error != ENOENT) return common::fail(os_error(static_cast<std::uint32_t>(error)));
#endif
  // A missing parent: make it, then try again.
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return common::fail(os_error(static_cast<std::uint32_t>(error)));
  if (auto ok = make_directories(parent); !ok) return ok;
#ifdef _WIN32
  if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
#else
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return {};
#endif
  return fail_last_error();
}

common::Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail_last_error();
#else
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_last_error();
#endif
  return {};
}

void remove_tree(const std::filesystem::path& path) {
#ifdef _WIN32
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    DeleteFileW(path.c_str());
    return;
  }
  // A directory link is removed as it is, never entered.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    std::filesystem::path pattern = path / L"*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        remove_tree(path / name);
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  }
  RemoveDirectoryW(path.c_str());
#else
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
#endif
}

void sync_directory(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;  // Directory entries cannot be flushed through a handle here; NTFS journals them.
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#endif
}

std::uint32_t current_process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

}  // namespace pellum
