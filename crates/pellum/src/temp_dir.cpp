#include "temp_dir.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "os_support.h"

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
  thread_local FastRng rng(os::random_u64());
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

}  // namespace

std::string random_temp_name(std::uint32_t attempt) {
  FastRng& rng = thread_rng();
  if (attempt == kReseedBeforeAttempt) rng.reseed(os::random_u64());
  std::string name(kTempNameRandomChars, ' ');
  for (char& c : name) c = kAlphanumerics[rng.below(static_cast<std::uint32_t>(kAlphanumerics.size()))];
  return name;
}

common::Result<TempDir> TempDir::create_in(const std::filesystem::path& parent, std::string_view prefix,
                                           const TempNameSource& names) {
  std::filesystem::path base = parent;
  if (!base.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return common::fail(os::error_code_text(ec));
    base = cwd / parent;
  }
  const std::string prefix_text(prefix);
  for (std::uint32_t attempt = 1; attempt <= kTempDirAttempts; ++attempt) {
    std::filesystem::path candidate = base / (prefix_text + names(attempt));
    int error_code = 0;
    switch (make_single_directory(candidate, error_code)) {
      case MakeDir::kCreated:
        return TempDir(std::move(candidate));
      case MakeDir::kExists:
        continue;
      case MakeDir::kFailed:
        return common::fail(os::error_text(error_code) + " at path " + os::debug_path(candidate));
    }
  }
  return common::fail("too many temporary files exist at path " + os::debug_path(base));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace pellum
