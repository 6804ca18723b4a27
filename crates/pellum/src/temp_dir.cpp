#include "temp_dir.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "os_error.h"
#include "os_path.h"
#include "os_random.h"

namespace pellum {
namespace {

constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The attempt before which the name generator is reseeded from the operating system.
constexpr std::uint32_t kReseedBeforeAttempt = 4;

// SplitMix64: a fast generator whose quality is ample for picking names; unpredictability comes from its seed.
class FastRng {
 public:
  explicit FastRng(std::uint64_t seed) : state_(seed) {}
  void reseed(std::uint64_t seed) { state_ = seed; }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound): rejects the top values that would favour small results.
  std::uint32_t below(std::uint32_t bound) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    std::uint64_t value;
    do value = next();
    while (value >= limit);
    return static_cast<std::uint32_t>(value % bound);
  }

 private:
  std::uint64_t state_;
};

FastRng& thread_rng() {
  thread_local FastRng rng(common::os_random_u64());
  return rng;
}

enum class MakeDir { kCreated, kExists, kFailed };

MakeDir make_single_directory(const std::filesystem::path& path, int& error_code) {
#ifdef _WIN32
  if (CreateDirectoryW(path.c_str(), nullptr)) return MakeDir::kCreated;
  error_code = static_cast<int>(GetLastError());
  if (error_code == ERROR_ALREADY_EXISTS || error_code == ERROR_FILE_EXISTS || error_code == WSAEADDRINUSE)
    return MakeDir::kExists;
#else
  // Owner-only: the segment files carry what the indexed repository contains.
  if (::mkdir(path.c_str(), 0700) == 0) return MakeDir::kCreated;
  error_code = errno;
  if (error_code == EEXIST || error_code == EADDRINUSE) return MakeDir::kExists;
#endif
  return MakeDir::kFailed;
}

// The current directory, failing with the system's own error code (the standard library's would be an errno
// value on Windows as well, which names a different message).
common::Result<std::filesystem::path> current_directory() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return common::fail(common::last_os_error_text());
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(length);
  }
#else
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return common::fail(common::os_error_text(ec.value()));
  return cwd;
#endif
}

}  // namespace

std::string random_temp_name(std::uint32_t attempt) {
  FastRng& rng = thread_rng();
  if (attempt == kReseedBeforeAttempt) rng.reseed(common::os_random_u64());
  std::string name(kTempNameRandomChars, ' ');
  for (char& c : name) c = kAlphanumerics[rng.below(static_cast<std::uint32_t>(kAlphanumerics.size()))];
  return name;
}

common::Result<TempDir> TempDir::create_in(const std::filesystem::path& parent, std::string_view prefix,
                                           const TempNameSource& names) {
  std::filesystem::path base = parent;
  if (!common::is_absolute_path(base)) {
    auto cwd = current_directory();
    if (!cwd) return common::fail(std::move(cwd.error()));
    base = *cwd / parent;
  }
  const std::string prefix_text(prefix);
  for (std::uint32_t attempt = 1; attempt <= kTempDirAttempts; ++attempt) {
    std::filesystem::path candidate = base / (prefix_text + names(attempt));
    // The lock comes first: a directory that exists without it is a leftover to any other build.
    auto owner = OwnerLock::acquire(candidate);
    if (!owner) return common::fail(owner.error().message() + " at path " + common::path_debug(candidate));
    if (!*owner) continue;
    int error_code = 0;
    switch (make_single_directory(candidate, error_code)) {
      case MakeDir::kCreated:
        return TempDir(std::move(candidate), std::move(*owner));
      case MakeDir::kExists:
        continue;
      case MakeDir::kFailed:
        return common::fail(common::os_error_text(error_code) + " at path " + common::path_debug(candidate));
    }
  }
  return common::fail("too many temporary files exist at path " + common::path_debug(base));
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), owner_(std::move(other.owner_)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    owner_ = std::move(other.owner_);
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
  owner_.reset();
}

}  // namespace pellum
