#include "temp_dir.h"

#include <limits>
#include <system_error>
#include <utility>

#include "os_file.h"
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
    auto cwd = common::current_directory();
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
    // Private: the segment files carry what the indexed repository contains.
    auto made = common::create_private_directory(candidate);
    if (!made) return common::fail(made.error().message() + " at path " + common::path_debug(candidate));
    if (*made) return TempDir(std::move(candidate), std::move(*owner));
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
