#include "network/address.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "hex.h"
#include "unicode.h"
#include "utf8.h"

namespace sandbox::network {
namespace {

// A tiny recursive-descent reader over ASCII; every read_* either consumes what it read or nothing.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

  bool read_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // One to `max_digits` digits in `radix` (10 or 16) with a value of at most `max_value`; with
  // `allow_zero_prefix` false, "0" may stand alone but not lead a longer number.
  std::optional<std::uint32_t> read_number(std::uint32_t radix, std::size_t max_digits, std::uint32_t max_value,
                                           bool allow_zero_prefix) {
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    std::size_t count = 0;
    while (pos_ < text_.size()) {
      const int d = digit(text_[pos_], radix);
      if (d < 0) break;
      value = value * radix + static_cast<std::uint32_t>(d);
      ++count;
      ++pos_;
      if (count > max_digits || value > max_value) {
        pos_ = start;
        return std::nullopt;
      }
    }
    if (count == 0 || (!allow_zero_prefix && count > 1 && text_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

 private:
  static int digit(char c, std::uint32_t radix) {
    const int value = common::hex_value(c);
    return value < static_cast<int>(radix) ? value : -1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::array<std::uint8_t, 4>> read_ipv4(Cursor& c) {
  const std::size_t start = c.pos();
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0 && !c.read_char('.')) {
      c.reset(start);
      return std::nullopt;
    }
    const auto n = c.read_number(10, 3, 255, /*allow_zero_prefix=*/false);
    if (!n) {
      c.reset(start);
      return std::nullopt;
    }
    octets[i] = static_cast<std::uint8_t>(*n);
  }
  return octets;
}

// Reads up to groups.size() groups separated by ':'; a dotted IPv4 address may take the place of the last
// two. Returns the number of groups read and whether an IPv4 address ended them.
std::pair<std::size_t, bool> read_groups(Cursor& c, std::uint16_t* groups, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    const std::size_t before = c.pos();
    if (i + 1 < limit) {
      if (i == 0 || c.read_char(':')) {
        if (auto v4 = read_ipv4(c)) {
          groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
          return {i + 2, true};
        }
      }
      c.reset(before);
    }
    if (i > 0 && !c.read_char(':')) {
      c.reset(before);
      return {i, false};
    }
    const auto group = c.read_number(16, 4, 0xFFFF, /*allow_zero_prefix=*/true);
    if (!group) {
      c.reset(before);
      return {i, false};
    }
    groups[i] = static_cast<std::uint16_t>(*group);
  }
  return {limit, false};
}

IpAddress from_groups(const std::array<std::uint16_t, 8>& groups) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return IpAddress::v6(bytes);
}

std::optional<IpAddress> read_ipv6(Cursor& c) {
  std::array<std::uint16_t, 8> head{};
  const auto [head_size, head_ipv4] = read_groups(c, head.data(), 8);
  if (head_size == 8) return from_groups(head);
  // A dotted tail ends the address; "::" may not follow it.
  if (head_ipv4) return std::nullopt;
  if (!c.read_char(':') || !c.read_char(':')) return std::nullopt;
  // "::" stands for at least one zero group.
  std::array<std::uint16_t, 7> tail{};
  const std::size_t limit = 8 - (head_size + 1);
  const auto [tail_size, tail_ipv4] = read_groups(c, tail.data(), limit);
  (void)tail_ipv4;
  for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
  return from_groups(head);
}

// An optional single '+', then one or more ASCII digits (any number of leading zeros), at most `max`.
std::optional<std::uint8_t> parse_prefix_length(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// A dotted netmask whose set bits run from the top bit without a gap; the number of set bits.
std::optional<std::uint8_t> parse_netmask(std::string_view text) {
  const auto mask = parse_ipv4(text);
  if (!mask) return std::nullopt;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits = (bits << 8) | mask->bytes[i];
  std::uint8_t ones = 0;
  while (ones < 32 && (bits & (0x80000000u >> ones)) != 0) ++ones;
  const std::uint32_t expected = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
  if (bits != expected) return std::nullopt;
  return ones;
}

const std::array<std::uint8_t, 12> kIpv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool is_ipv4_mapped(const IpAddress& a) {
  return a.family == IpFamily::V6 && std::equal(kIpv4MappedPrefix.begin(), kIpv4MappedPrefix.end(), a.bytes.begin());
}

// The labels of a host, one trailing dot dropped.
std::vector<std::string_view> dot_labels(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::string_view> labels;
  for (;;) {
    const std::size_t dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return labels;
    host.remove_prefix(dot + 1);
  }
}

// One part of the URL Standard's IPv4 form: decimal, octal after a leading 0, hex after "0x" ("0x" alone is 0).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int d = common::hex_value(c);
    if (d < 0 || d >= static_cast<int>(radix)) return std::nullopt;
    value = value * radix + static_cast<std::uint64_t>(d);
    // Beyond 32 bits no part can stand; stopping here keeps the value from overflowing.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// Whether the last label is a number: all decimal digits, or "0x" and hex digits.
bool ends_in_number(std::string_view host) {
  const std::string_view last = dot_labels(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

// The URL Standard's IPv4 parser: one to four parts, the last filling the bytes the others leave.
std::optional<IpAddress> parse_ipv4_number_form(std::string_view host) {
  const std::vector<std::string_view> labels = dot_labels(host);
  if (labels.size() > 4) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto part = parse_ipv4_number(labels[i]);
    if (!part) return std::nullopt;
    const bool last = i + 1 == labels.size();
    if (!last) {
      if (*part > 255) return std::nullopt;
      value = (value << 8) | *part;
    } else {
      const unsigned fill_bits = 8 * static_cast<unsigned>(5 - labels.size());
      if (fill_bits < 32 && *part >= (std::uint64_t{1} << fill_bits)) return std::nullopt;
      value = (value << fill_bits) | *part;
    }
  }
  return IpAddress::v4({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// A host holding NUL, a control character or white space would be looked up as something other than the text
// the policy decided on (the lookup stops at NUL, and some resolvers read a dotted IPv4 address up to the
// first blank).
bool is_lookup_safe_host(std::string_view host) {
  for (std::size_t pos = 0; pos < host.size();) {
    const common::Utf8Step step = common::decode_utf8(host, pos);
    const char32_t c = step.code_point;
    if (step.valid && (c < 0x20 || (c >= 0x7F && c <= 0x9F) || common::is_white_space(c))) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family = IpFamily::V4;
  std::copy(octets.begin(), octets.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress a;
  a.family = IpFamily::V6;
  a.bytes = octets;
  return a;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  Cursor c(text);
  const auto octets = read_ipv4(c);
  if (!octets || !c.at_end()) return std::nullopt;
  return IpAddress::v4(*octets);
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  Cursor c(text);
  auto address = read_ipv6(c);
  if (!address || !c.at_end()) return std::nullopt;
  return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view address_text = text.substr(0, slash);
  const bool has_prefix = slash != std::string_view::npos;
  const std::string_view prefix_text = has_prefix ? text.substr(slash + 1) : std::string_view();
  if (auto v4 = parse_ipv4(address_text)) {
    if (!has_prefix) return IpNetwork{*v4, 32};
    auto length = parse_prefix_length(prefix_text, 32);
    // Only text that is no decimal number at all is tried as a netmask; "/33" stays invalid.
    if (!length && parse_prefix_length(prefix_text, 255) == std::nullopt) length = parse_netmask(prefix_text);
    if (!length) return std::nullopt;
    return IpNetwork{*v4, *length};
  }
  if (auto v6 = parse_ipv6(address_text)) {
    if (!has_prefix) return IpNetwork{*v6, 128};
    const auto length = parse_prefix_length(prefix_text, 128);
    if (!length) return std::nullopt;
    return IpNetwork{*v6, *length};
  }
  return std::nullopt;
}

std::string format_ip_address(const IpAddress& address) {
  if (address.family == IpFamily::V4) {
    return std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[1]) + "." +
           std::to_string(address.bytes[2]) + "." + std::to_string(address.bytes[3]);
  }
  if (is_ipv4_mapped(address)) {
    return "::ffff:" + format_ip_address(IpAddress::v4({address.bytes[12], address.bytes[13], address.bytes[14],
                                                         address.bytes[15]}));
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]);
  }
  // The longest run of at least two zero groups, the first of equal runs.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  if (best_length < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += common::to_hex_number(groups[i]);
  }
  return out;
}

bool network_contains(const IpNetwork& network, const IpAddress& address) {
  if (network.address.family != address.family) return false;
  const std::size_t bytes = address.family == IpFamily::V4 ? 4 : 16;
  unsigned remaining = network.prefix_length;
  for (std::size_t i = 0; i < bytes && remaining > 0; ++i) {
    const unsigned take = std::min(remaining, 8u);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if (((network.address.bytes[i] ^ address.bytes[i]) & mask) != 0) return false;
    remaining -= take;
  }
  return true;
}

IpAddress canonical_address(const IpAddress& address) {
  if (!is_ipv4_mapped(address)) return address;
  return IpAddress::v4({address.bytes[12], address.bytes[13], address.bytes[14], address.bytes[15]});
}

bool is_unspecified(const IpAddress& address) {
  const std::size_t bytes = address.family == IpFamily::V4 ? 4 : 16;
  return std::all_of(address.bytes.begin(), address.bytes.begin() + static_cast<std::ptrdiff_t>(bytes),
                     [](std::uint8_t b) { return b == 0; });
}

DestinationHost classify_destination_host(std::string_view host) {
  DestinationHost out;
  if (host.empty() || !is_lookup_safe_host(host)) return out;
  if (host.find(':') != std::string_view::npos) {
    if (auto v6 = parse_ipv6(host)) {
      out.kind = DestinationHost::Kind::Address;
      out.address = canonical_address(*v6);
    }
    return out;
  }
  if (ends_in_number(host)) {
    if (auto v4 = parse_ipv4_number_form(host)) {
      out.kind = DestinationHost::Kind::Address;
      out.address = *v4;
    }
    return out;
  }
  std::string_view labels = host;
  if (labels.back() == '.') labels.remove_suffix(1);
  if (labels.empty() || labels.front() == '.' || labels.back() == '.' || labels.find("..") != std::string_view::npos) {
    return out;
  }
  out.kind = DestinationHost::Kind::Name;
  return out;
}

}  // namespace sandbox::network
