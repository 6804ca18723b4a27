// The parts of File that are the same on every system; the system calls are in os_file_posix.cpp and
// os_file_win32.cpp.
#include "os_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "os_random.h"

namespace common {
namespace {

// The fault in place, as the address of a ScopedFileFault's own member, or null. The release store
// and acquire load make sure a thread that sees the pointer also sees the fully built function.
std::atomic<const FileFault*> current_fault{nullptr};

}  // namespace

ScopedFileFault::ScopedFileFault(FileFault fault) : fault_(std::move(fault)) {
  // Only the address is published, so the fault stays where it is for the scope's lifetime;
  // copying is deleted.
  current_fault.store(&fault_, std::memory_order_release);
}

ScopedFileFault::~ScopedFileFault() { current_fault.store(nullptr, std::memory_order_release); }

std::optional<int> file_fault(FileCall call, const std::filesystem::path& path) {
  const FileFault* fault = current_fault.load(std::memory_order_acquire);
  if (fault == nullptr) return std::nullopt;
  return (*fault)(call, path);
}

Result<File> File::create_temporary(const std::filesystem::path& target) {
  char suffix[32];
  // %016llx pads to exactly 16 digits, so the suffix is always 21 characters (for example
  // ".00000000000000ab.tmp") and fits the buffer. kCreateNew turns a name collision into an error
  // rather than an overwrite.
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(os_random_u64()));
  std::filesystem::path temporary = target;
  temporary += suffix;
  return open(temporary, FileMode::kCreateNew);
}

// The moved-from owner gets no_native_file(), so its destructor has nothing to close.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, no_native_file())), path_(std::move(other.path_)), mode_(other.mode_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Closes this file's own handle first so it is not leaked. The self-check keeps a self-move
    // from closing the handle it is about to take.
    close_quietly();
    handle_ = std::exchange(other.handle_, no_native_file());
    path_ = std::move(other.path_);
    mode_ = other.mode_;
  }
  return *this;
}

File::~File() { close_quietly(); }

namespace {

// Reads from the file position until the end or `max_bytes`, the text growing as bytes arrive.
Result<std::string> read_up_to(File& file, std::size_t max_bytes) {
  std::string out;
  std::byte chunk[1 << 16];
  while (out.size() < max_bytes) {
    // Asks for no more than the limit leaves. For example, with max_bytes 100000 and 65536 bytes
    // already read, want is 34464.
    const std::size_t want = std::min(sizeof chunk, max_bytes - out.size());
    auto got = file.read(std::span(chunk, want));
    if (!got) return fail(std::move(got.error()));
    out.append(reinterpret_cast<const char*>(chunk), *got);
    if (*got < want) break;  // read() stops short only at the end
  }
  return out;
}

}  // namespace

// With no real limit, the loop ends only at a short read, which is the end of the file.
Result<std::string> File::read_to_end() { return read_up_to(*this, std::numeric_limits<std::size_t>::max()); }

Result<std::string> read_file(const std::filesystem::path& path, PathChosenBy chosen_by) {
  auto file = File::open(path, FileMode::kRead, chosen_by);
  if (!file) return fail(std::move(file.error()));
  return file->read_to_end();
}

Result<std::string> read_regular_file_head(const std::filesystem::path& path, std::size_t max_bytes,
                                           PathChosenBy chosen_by) {
  auto file = File::open_regular(path, chosen_by);
  if (!file) return fail(std::move(file.error()));
  return read_up_to(*file, max_bytes);
}

Status write_file(const std::filesystem::path& path, FileMode mode, std::string_view bytes) {
  auto file = File::open(path, mode);
  if (!file) return fail(std::move(file.error()));
  // On a write error the destructor closes the file quietly, so the write's error is the one
  // reported.
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, no_native_file())),
      path_(std::move(other.path_)),
      state_(std::exchange(other.state_, LockState::kTaken)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Lets go of any lock this owner holds before taking over the other's.
    release();
    handle_ = std::exchange(other.handle_, no_native_file());
    path_ = std::move(other.path_);
    state_ = std::exchange(other.state_, LockState::kTaken);
  }
  return *this;
}

LockFile::~LockFile() { release(); }

}  // namespace common
