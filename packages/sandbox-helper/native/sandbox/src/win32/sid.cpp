/*
 * Parses and checks SID text without calling the system, so the same input gets the same answer on
 * every host. Each parser splits on dashes with split_dashes and vets every number with
 * parse_plain_decimal. parse_sid_text then packs the fields into the binary layout, and
 * format_capability_sid writes text that is_capability_sid_text accepts, since std::to_string
 * never writes a sign or a leading zero.
 */
#include "win32/sid.h"

#include <charconv>

namespace sandbox {

namespace {

// Decimal digits only, no sign and no leading zero, within `max`.
std::optional<std::uint64_t> parse_plain_decimal(std::string_view text, std::uint64_t max) {
  // A lone "0" passes, while "", "01" and "+1" fail. A value too large for 64 bits makes
  // from_chars report an error, so it fails as well.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Every dash ends a part, so "S-1-" yields a trailing empty part and "" yields one empty part;
// empty parts then fail parse_plain_decimal.
std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return parts;
    text.remove_prefix(dash + 1);
  }
}

constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48) - 1;  // six bytes
constexpr size_t kMaxSubAuthorities = 15;                             // SID_MAX_SUB_AUTHORITIES

}  // namespace

std::optional<SidBytes> parse_sid_text(std::string_view text) {
  std::vector<std::string_view> parts = split_dashes(text);
  // "S-1-1-0" splits into four parts, giving one sub-authority; the leading "S" is compared
  // case-sensitively.
  if (parts.size() < 3 || parts[0] != "S" || parts[1] != "1") return std::nullopt;
  size_t subs = parts.size() - 3;
  if (subs > kMaxSubAuthorities) return std::nullopt;
  auto authority = parse_plain_decimal(parts[2], kMaxAuthority);
  if (!authority) return std::nullopt;
  SidBytes sid{1, static_cast<std::uint8_t>(subs)};
  // The authority goes in as six big-endian bytes and each sub-authority as four little-endian
  // bytes, so "S-1-1-0" becomes 1, 1, 0,0,0,0,0,1, 0,0,0,0.
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<std::uint8_t>(*authority >> shift));
  for (size_t i = 3; i < parts.size(); ++i) {
    auto sub = parse_plain_decimal(parts[i], 0xFFFFFFFF);
    if (!sub) return std::nullopt;
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<std::uint8_t>(*sub >> shift));
  }
  return sid;
}

bool is_capability_sid_text(std::string_view text) {
  if (!text.starts_with(kCapabilitySidPrefix)) return false;
  std::vector<std::string_view> numbers = split_dashes(text.substr(kCapabilitySidPrefix.size()));
  // Exactly four parts must follow the prefix, so "S-1-5-21-1-2-3" and "S-1-5-21-1-2-3-4-5" both
  // fail.
  if (numbers.size() != kCapabilitySidNumbers) return false;
  for (std::string_view n : numbers) {
    if (!parse_plain_decimal(n, 0xFFFFFFFF)) return false;
  }
  return true;
}

std::optional<std::array<std::uint32_t, 3>> account_domain_of(std::string_view sid_text) {
  if (!sid_text.starts_with(kCapabilitySidPrefix)) return std::nullopt;
  std::vector<std::string_view> numbers = split_dashes(sid_text.substr(kCapabilitySidPrefix.size()));
  // Only the first three numbers are parsed; the fourth and any later ones only need to exist.
  if (numbers.size() < 4) return std::nullopt;
  std::array<std::uint32_t, 3> domain{};
  for (size_t i = 0; i < domain.size(); ++i) {
    auto n = parse_plain_decimal(numbers[i], 0xFFFFFFFF);
    if (!n) return std::nullopt;
    domain[i] = static_cast<std::uint32_t>(*n);
  }
  return domain;
}

std::string format_capability_sid(const std::array<std::uint32_t, kCapabilitySidNumbers>& numbers) {
  std::string text(kCapabilitySidPrefix);
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text.push_back('-');
    text += std::to_string(numbers[i]);
  }
  return text;
}

}  // namespace sandbox
