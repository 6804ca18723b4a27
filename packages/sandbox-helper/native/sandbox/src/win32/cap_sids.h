// The per-user capability SIDs, kept in the file "cap_sid" of the state directory from one launch to the next.
//
//   sandbox::CapSids sids = sandbox::load_or_create_cap_sids(state_dir, host.fs);   // never fails
//   if (auto stored = sandbox::store_cap_sids(state_dir, sids, host.fs); !stored) return common::fail(...);
//   auto cap = sandbox::sid_from_string(sids.workspace);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "win32/host.h"

namespace sandbox {

inline constexpr std::string_view kCapSidFileName = "cap_sid";

struct CapSids {
  std::string workspace;  // for workspace_readwrite policies
  std::string readonly;   // for workspace_readonly policies

  // {"workspace":"...","readonly":"..."}: compact, no line end.
  std::string to_json() const;
  bool operator==(const CapSids&) const = default;
};

// ---- Portable decisions ------------------------------------------------------------------------------------

using SidMaker = std::function<std::string()>;

// What the file's content (none when it is missing or unreadable) gives, new SIDs coming from `make_sid` (for
// the workspace SID first). A compact or spaced {"workspace":"...","readonly":"..."} object gives its two
// texts; a bare text is the workspace SID of an older form; blank, non-UTF-8 or malformed content gives two
// new SIDs. Only texts of the capability-SID form are kept: any other is replaced by a new SID, since the file
// may have been written by a sandboxed command that wants to choose the trustee of its own grants. For the same
// reason a SID of the account domain of one of `account_sids` (the launcher's user and groups) is replaced: it
// names, or may name, a real account, and as a restricting SID would open whatever that account can write.
CapSids decide_cap_sids(std::optional<std::string_view> content, const SidMaker& make_sid,
                        std::span<const std::string> account_sids = {});

// The generator the SIDs are drawn from: xoshiro256++.
class Xoshiro256PlusPlus {
 public:
  // The 32 bytes as four little-endian words; an all-zero seed (a fixed point) becomes the first four outputs
  // of SplitMix64 from 0.
  explicit Xoshiro256PlusPlus(const std::array<std::uint8_t, 32>& seed);
  std::uint64_t next();

 private:
  std::array<std::uint64_t, 4> s_;
};

// "S-1-5-21-" and the upper halves of the generator's first four outputs.
std::string sid_from_seed(const std::array<std::uint8_t, 32>& seed);

// ---- System ------------------------------------------------------------------------------------------------

// A new SID from a freshly seeded generator. When the system has no random bytes at all, the program stops
// with "from_entropy failed: ...".
std::string generate_random_sid();

// The launcher's user and group SIDs as text; empty when its token cannot be read.
std::vector<std::string> launcher_account_sids();

// ---- Through the file-system seam --------------------------------------------------------------------------

// The path of the SID file in the state directory.
std::string cap_sid_path(const std::string& state_dir);

// Reads the file in the state directory and decides as decide_cap_sids with the launcher's account SIDs;
// writes nothing.
CapSids load_or_create_cap_sids(const std::string& state_dir, FileSystem& fs);

// Writes the file only when it does not already hold exactly `sids.to_json()`, and then whole
// (FileSystem::replace_file): a concurrent launch reads either the old or the new content, never half of one,
// and neither it nor another reader makes the write fail. The error is the I/O error's text.
common::Status store_cap_sids(const std::string& state_dir, const CapSids& sids, FileSystem& fs);

}  // namespace sandbox
