// SIDs as bytes and as text, for the decisions that must run the same on every host: which capability SID
// texts are acceptable, and whether an access entry names a given SID.
//
//   if (sandbox::is_capability_sid_text(text)) use(text);            // "S-1-5-21-" and four 32-bit numbers
//   sandbox::SidBytes everyone = *sandbox::parse_sid_text("S-1-1-0");
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// A SID in its binary layout: revision, sub-authority count, 6-byte big-endian identifier authority, then the
// sub-authorities as little-endian 32-bit words. Two SIDs are equal exactly when their bytes are.
using SidBytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kCapabilitySidPrefix = "S-1-5-21-";
inline constexpr size_t kCapabilitySidNumbers = 4;

// "S-1-<authority>-<sub-authority>..." with decimal numbers (at most 15 sub-authorities) in binary form; none
// for anything else.
std::optional<SidBytes> parse_sid_text(std::string_view text);

// The only form a capability SID is taken in: "S-1-5-21-" and four decimal numbers of 0..4294967295 without
// sign or leading zero, joined by "-". This is the form this program makes; other texts would let whoever can
// write the SID file pick the trustee of every grant (a well-known group, or a name with an odd spelling).
bool is_capability_sid_text(std::string_view text);

// The three numbers after "S-1-5-21-" of a SID with at least four: the machine or Windows domain whose account
// (user or group) the last number names. None for any other SID.
std::optional<std::array<std::uint32_t, 3>> account_domain_of(std::string_view sid_text);

std::string format_capability_sid(const std::array<std::uint32_t, kCapabilitySidNumbers>& numbers);

}  // namespace sandbox
