#include "cache_sweep.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "hex.h"
#include "os_file.h"
#include "os_path.h"
#include "owner_lock.h"
#include "temp_dir.h"

namespace pellum {
namespace {

// Whether the text is a commit id as commit_hex spells it: 40 hex digits, lower case.
bool is_hex40(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           const int value = common::hex_value(c);
           return value >= 0 && common::lower_hex_digit(static_cast<unsigned>(value)) == c;
         });
}

enum class Kind { kNone, kOwned, kStale };

// What a name in the cache directory is: a spill or staging directory (owned by a build, with a lock beside
// it), a stale index directory moved aside by a replacement (owned by nobody once the replacement is done,
// and then removed at once), or anything else.
Kind kind_of(std::string_view name) {
  if (name.starts_with(kSpillDirPrefix) && name.size() > kSpillDirPrefix.size()) return Kind::kOwned;
  if (name.size() > 40 && is_hex40(name.substr(0, 40))) {
    const std::string_view rest = name.substr(40);
    if (rest.starts_with(".staging.")) return Kind::kOwned;
    if (rest.starts_with(".stale.")) return Kind::kStale;
  }
  return Kind::kNone;
}

}  // namespace

void remove_leftovers(const std::filesystem::path& cache_dir) {
  std::error_code ec;
  std::set<std::filesystem::path> owned;
  for (std::filesystem::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> name = common::path_text(it->path().filename());
    if (!name) continue;
    std::string_view base = *name;
    if (base.ends_with(kOwnerLockSuffix)) base.remove_suffix(kOwnerLockSuffix.size());
    switch (kind_of(base)) {
      case Kind::kOwned:
        owned.insert(cache_dir / common::os_path(base));
        break;
      case Kind::kStale:
        common::remove_tree(it->path());
        break;
      case Kind::kNone:
        break;
    }
  }
  for (const auto& dir : owned) {
    const common::LockFile lock = lock_if_ownerless(dir);
    if (lock.state() == common::LockState::kTaken) continue;
    common::remove_tree(dir);
  }  // each lock file goes after its directory
}

}  // namespace pellum
