// IP addresses and networks as the network policy writes them, and what a destination host names: an
// address written out, or a name to look up.
//
//   auto net = network::parse_ip_network("10.0.0.0/255.0.0.0");      // 10.0.0.0/8
//   bool in = net && network::network_contains(*net, *network::parse_ipv4("10.1.2.3"));
//   auto host = network::classify_destination_host("127.1");          // Address 127.0.0.1, never looked up
//
// Parsing and formatting are written out here rather than taken from inet_pton/inet_ntop: those accept
// different forms on different systems (leading zeros, short IPv4 forms), and a destination must be decided
// the same way everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox::network {

enum class IpFamily : std::uint8_t { V4, V6 };

// An IPv4 address uses the first 4 bytes of `bytes`, the rest are zero.
struct IpAddress {
  IpFamily family = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address, with the bits beyond the prefix kept as written.
struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix_length = 0;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// Exactly four decimal numbers 0..255 of one to three digits, no leading zero (a lone "0" is fine).
std::optional<IpAddress> parse_ipv4(std::string_view text);
// The text forms of RFC 4291 section 2.2: up to eight groups of one to four hex digits, at most one "::"
// standing for at least one group, an optional dotted IPv4 tail; no brackets, no zone.
std::optional<IpAddress> parse_ipv6(std::string_view text);
// IPv4, else IPv6.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// "a/b" with at most one '/': IPv4 with a prefix length (an optional '+', decimal digits, at most 32) or a
// contiguous dotted netmask; IPv6 with a prefix length at most 128. Without '/', the full length.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

// Dotted decimal, or RFC 5952 (lower case, no leading zeros, the longest run of two or more zero groups
// shortened to "::", the first of equal runs; ::ffff:a.b.c.d for IPv4-mapped addresses).
std::string format_ip_address(const IpAddress& address);

// Whether `address` agrees with the network in its top prefix-length bits; families never mix.
bool network_contains(const IpNetwork& network, const IpAddress& address);

// ::ffff:a.b.c.d is the IPv4 host a.b.c.d: such an address is decided, logged and connected as that IPv4
// address, so that an IPv4 rule cannot be stepped around by writing the address the IPv6 way. Every other
// address comes back unchanged.
IpAddress canonical_address(const IpAddress& address);
// 0.0.0.0 and ::, which a connect turns into "this host".
bool is_unspecified(const IpAddress& address);

// What a destination host names. An address written out is taken as the address it denotes, the same way on
// every system, and is never looked up, so that the policy decides on the very address that is connected to.
// IPv6: the forms of parse_ipv6 (an IPv4-mapped one taken as its IPv4 address). IPv4: whenever the last label
// is a number (decimal digits, or "0x" and hex digits), since no name ends in one, the forms of the URL
// Standard's IPv4 parser, which are those of inet_aton plus one trailing dot: one to four parts, each decimal,
// octal (a leading 0) or hex ("0x"), the last one filling the bytes that remain ("127.1", "0x7f.0.0.1",
// "2130706433" and "127.0.0.1." are all 127.0.0.1). A name is looked up. Neither: what no lookup may be asked
// for, since a resolver could read it as something else than the text decided on: the empty text, a ':' that
// is no IPv6 address (a zone, a port), a last label that is a number but no IPv4 address ("1.2.3.4.5",
// "256.0.0.1"), an empty label, NUL, a control character or white space.
struct DestinationHost {
  enum class Kind : std::uint8_t { Address, Name, Neither };
  Kind kind = Kind::Neither;
  IpAddress address;  // Address only
};
DestinationHost classify_destination_host(std::string_view host);

}  // namespace sandbox::network
