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
std::uint32_t last_error() { return GetLastError(); }
#else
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

// Reads up to `length` bytes at `offset`; fewer only at the end of the file.
common::Result<std::string> read_string_at(const common::File& file, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  auto got = file.read_at(std::as_writable_bytes(std::span(out)), offset);
  if (!got) return common::fail(std::move(got.error()));
  out.resize(*got);
  return out;
}

}  // namespace

OutputFile::OutputFile(common::File file, std::size_t buffer_size)
    : file_(std::move(file)), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)), buffer_(std::move(other.buffer_)), used_(std::exchange(other.used_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

common::Result<OutputFile> OutputFile::create(const std::filesystem::path& path, std::size_t buffer_size) {
  auto file = common::File::open(path, common::FileMode::kCreateTruncate);
  if (!file) return common::fail(std::move(file.error()));
  return OutputFile(std::move(*file), buffer_size);
}

common::Status OutputFile::flush_buffer() {
  if (auto ok = file_.write_all(std::as_bytes(std::span(buffer_.data(), used_))); !ok) return ok;
  used_ = 0;
  return {};
}

common::Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_.is_open()) return common::fail("write to a closed file");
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

common::Status OutputFile::finish() {
  if (!file_.is_open()) return common::fail("finish of a closed file");
  if (auto ok = flush_buffer(); !ok) return ok;
  // The index is renamed into place right after its files are written: without this, a crash soon after the
  // rename could leave a directory that looks complete but holds truncated files.
  if (auto ok = file_.sync(); !ok) return ok;
  return file_.close();
}

void OutputFile::close() {
  if (!file_.is_open()) return;
  (void)flush_buffer();
  file_ = common::File();
}

common::Result<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
#ifdef _WIN32
  // Opening the file follows links; a directory cannot be opened without backup semantics.
  auto file = common::File::open(path, common::FileMode::kRead);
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
  auto file = common::File::open(path, common::FileMode::kRead);
  if (!file) return common::fail(std::move(file.error()));
  auto size = file->size();
  if (!size) return common::fail(std::move(size.error()));
  if (*size > SIZE_MAX / 2) return common::fail("file too large to read");
  return read_string_at(*file, 0, static_cast<std::size_t>(*size));
}

common::Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::size_t length) {
  auto file = common::File::open(path, common::FileMode::kRead);
  if (!file) return common::fail(std::move(file.error()));
  return read_string_at(*file, offset, length);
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
