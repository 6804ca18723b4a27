// File over a Windows handle.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os_error.h"
#include "os_file.h"
#include "replace_retry.h"
#include "win_handle.h"

namespace common {
namespace {

// ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t kMaxTransfer = 1u << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The flags and attributes of an open: a pipe server reached through a path that content names may identify
// this process but not act as it.
DWORD open_flags(PathChosenBy chosen_by) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (chosen_by == PathChosenBy::kContent) flags |= SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  return flags;
}

tl::unexpected<Error> fail_last_error() { return fail(last_os_error_text()); }

// A test's failure for the call, as the system would have reported it.
std::optional<tl::unexpected<Error>> faulted(FileCall call, const std::filesystem::path& path) {
  if (auto code = file_fault(call, path)) return fail(os_error_text(*code));
  return std::nullopt;
}

HANDLE as_handle(NativeFile file) { return static_cast<HANDLE>(file); }

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Reads until `out` is full or the file ends, from the file position or, with `offset`, at that offset.
Result<std::size_t> read_loop(HANDLE file, std::span<std::byte> out, const std::uint64_t* offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const DWORD want = static_cast<DWORD>(std::min(out.size() - done, kMaxTransfer));
    OVERLAPPED at = at_offset(offset ? *offset + done : 0);
    DWORD got = 0;
    if (!ReadFile(file, out.data() + done, want, &got, offset ? &at : nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail_last_error();
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Status write_loop(HANDLE file, std::span<const std::byte> bytes, const std::uint64_t* offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
    OVERLAPPED at = at_offset(offset ? *offset + done : 0);
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, want, &written, offset ? &at : nullptr)) return fail_last_error();
    if (written == 0) return fail("the system took none of the bytes to write");
    done += written;
  }
  return {};
}

// A positioned write of a synchronous handle moves its file position; write_all_at puts it back.
class KeepFilePosition {
 public:
  explicit KeepFilePosition(HANDLE file) : file_(file) {
    LARGE_INTEGER zero{};
    kept_ = SetFilePointerEx(file_, zero, &position_, FILE_CURRENT) != 0;
  }
  ~KeepFilePosition() {
    if (!kept_) return;
    LastErrorPreserver keep;
    SetFilePointerEx(file_, position_, nullptr, FILE_BEGIN);
  }
  KeepFilePosition(const KeepFilePosition&) = delete;
  KeepFilePosition& operator=(const KeepFilePosition&) = delete;

 private:
  HANDLE file_;
  LARGE_INTEGER position_{};
  bool kept_ = false;
};

// FILE_RENAME_INFO in its extended form, with the flags word that older SDK headers lack.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // in bytes
  WCHAR file_name[1];
};
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::vector<std::uint8_t> posix_rename_info(const std::wstring& target) {
  const std::size_t name_bytes = target.size() * sizeof(WCHAR);
  std::vector<std::uint8_t> buffer(offsetof(RenameInfoEx, file_name) + name_bytes + sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<DWORD>(name_bytes);
  std::memcpy(info->file_name, target.data(), name_bytes);
  return buffer;
}

std::uint32_t last_error_unless(BOOL ok) { return ok ? 0 : GetLastError(); }

}  // namespace

Result<File> File::open(const std::filesystem::path& path, FileMode mode, PathChosenBy chosen_by) {
  if (auto failed = faulted(mode == FileMode::kRead ? FileCall::kOpenForReading : FileCall::kOpenForWriting, path)) {
    return *failed;
  }
  DWORD access = GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  switch (mode) {
    case FileMode::kRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case FileMode::kCreateTruncate: break;
    case FileMode::kCreateNew:
      // DELETE: replace() renames the file through this handle.
      access = GENERIC_WRITE | DELETE;
      disposition = CREATE_NEW;
      break;
    case FileMode::kAppend:
      // Append-only access: every write goes to the current end of the file, whoever else appended meanwhile.
      access = FILE_GENERIC_WRITE & ~FILE_WRITE_DATA;
      disposition = OPEN_ALWAYS;
      break;
  }
  HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, open_flags(chosen_by), nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_last_error();
  return File(handle, path, mode);
}

Result<File> File::open_regular(const std::filesystem::path& path, PathChosenBy chosen_by) {
  if (auto failed = faulted(FileCall::kOpenForReading, path)) return *failed;
  // Without backup semantics the open refuses a directory; a pipe or a console opens, and is refused by type.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, open_flags(chosen_by),
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_last_error();
  File file(handle, path, FileMode::kRead);
  if (GetFileType(handle) != FILE_TYPE_DISK) return fail("not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return fail_last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(os_error_text(ERROR_ACCESS_DENIED));
  return file;
}

Result<std::size_t> File::read(std::span<std::byte> out) { return read_loop(as_handle(handle_), out, nullptr); }

Result<std::size_t> File::read_at(std::span<std::byte> out, std::uint64_t offset) const {
  return read_loop(as_handle(handle_), out, &offset);
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(as_handle(handle_), &size)) return fail_last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::write_all(std::span<const std::byte> bytes) {
  if (auto failed = faulted(FileCall::kWrite, path_)) return *failed;
  return write_loop(as_handle(handle_), bytes, nullptr);
}

Status File::write_all_at(std::span<const std::byte> bytes, std::uint64_t offset) {
  if (auto failed = faulted(FileCall::kWrite, path_)) return *failed;
  KeepFilePosition keep(as_handle(handle_));
  return write_loop(as_handle(handle_), bytes, &offset);
}

Status File::sync() {
  if (auto failed = faulted(FileCall::kSync, path_)) return *failed;
  if (!FlushFileBuffers(as_handle(handle_))) return fail_last_error();
  return {};
}

// Windows has no call that starts writing a file's pages without waiting for them (FlushFileBuffers waits).
void File::start_writeback() const {}

Status File::close() {
  HANDLE handle = as_handle(std::exchange(handle_, no_native_file()));
  if (handle == INVALID_HANDLE_VALUE) return {};
  if (!CloseHandle(handle)) return fail_last_error();
  return {};
}

void File::close_quietly() {
  if (!is_open()) return;
  LastErrorPreserver keep;
  (void)close();
}

Status File::replace(const std::filesystem::path& target) && {
  if (auto failed = faulted(FileCall::kRename, path_)) {
    close_quietly();
    DeleteFileW(path_.c_str());
    return *failed;
  }
  const std::vector<std::uint8_t> info = posix_rename_info(target.native());
  const ReplaceSteps steps{
      .posix_rename =
          [&] {
            return last_error_unless(SetFileInformationByHandle(as_handle(handle_), kFileRenameInfoEx,
                                                                const_cast<std::uint8_t*>(info.data()),
                                                                static_cast<DWORD>(info.size())));
          },
      .legacy_move =
          [&] {
            close_quietly();  // the older rename moves the file by name, which our own open handle would block
            return last_error_unless(
                MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
          },
      .pause = [](std::chrono::milliseconds pause) { Sleep(static_cast<DWORD>(pause.count())); },
  };
  const std::uint32_t code = replace_with_retries(steps);
  Status done = close();
  if (code != 0) done = fail(os_error_text(static_cast<unsigned long>(code)));
  if (!done) {
    close_quietly();
    DeleteFileW(path_.c_str());
  }
  return done;
}

Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto failed = faulted(FileCall::kRename, from)) return *failed;
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail_last_error();
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return fail_last_error();
  return {};
}

// ---- Lock files ------------------------------------------------------------------------------------------

Result<LockFile> LockFile::create(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, /*dwShareMode=*/0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A lock being deleted denies access; only a name that is there counts as taken.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_SHARING_VIOLATION ||
        (error == ERROR_ACCESS_DENIED && path_exists(path))) {
      return LockFile(LockState::kTaken, no_native_file(), path);
    }
    return fail(os_error_text(error));
  }
  return LockFile(LockState::kLocked, handle, path);
}

LockFile LockFile::lock_existing(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), DELETE, /*dwShareMode=*/0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Anything but a missing file: held (a sharing violation), being deleted, or not ours to judge.
    const bool missing = GetLastError() == ERROR_FILE_NOT_FOUND;
    return LockFile(missing ? LockState::kMissing : LockState::kTaken, no_native_file(), path);
  }
  return LockFile(LockState::kLocked, handle, path);
}

// Opened to be deleted when its last handle closes.
void LockFile::release() {
  HANDLE handle = as_handle(std::exchange(handle_, no_native_file()));
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// ---- The file system around the files ------------------------------------------------------------------

Result<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  // Opening the file follows links; a directory cannot be opened without backup semantics.
  auto file = File::open(path, FileMode::kRead);
  if (!file) return fail(std::move(file.error()));
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_last_error();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail("not a regular file");
  return file->size();
}

Result<EntryType> entry_type(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return EntryType::kMissing;
    return fail(os_error_text(error));
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::kOther;
  return EntryType::kRegular;
}

bool path_exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status make_directories(const std::filesystem::path& path) {
  if (auto failed = faulted(FileCall::kMakeDirectory, path)) return *failed;
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(os_error_text(error));
  }
  if (error != ERROR_PATH_NOT_FOUND) return fail(os_error_text(error));
  // A missing parent: make it, then try again.
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail(os_error_text(error));
  if (auto ok = make_directories(parent); !ok) return ok;
  if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
  return fail_last_error();
}

Result<bool> create_private_directory(const std::filesystem::path& path) {
  if (auto failed = faulted(FileCall::kMakeDirectory, path)) return *failed;
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == WSAEADDRINUSE) return false;
  return fail(os_error_text(error));
}

void remove_tree(const std::filesystem::path& path) {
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
}

void sync_directory(const std::filesystem::path& path) {
  (void)path;  // Directory entries cannot be flushed through a handle here; NTFS journals them.
}

}  // namespace common
