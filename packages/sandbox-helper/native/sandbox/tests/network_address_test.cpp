/*
 * Checks the address text layer: strict IPv4 and IPv6 parsing with canonical IPv6 output, network
 * parsing by prefix or netmask with containment, folding of IPv4-mapped addresses, and sorting of
 * destination host strings into addresses, names or neither. Each test walks a table and tags
 * failures with the case text or name, so one bad row does not hide the others. The destination
 * table fixes which lenient numeric spellings count as addresses and which address each yields.
 */
#include "network/address.h"

#include <gtest/gtest.h>

#include <string>

namespace sandbox::network {
namespace {

// Both helpers take the parsed value directly, so they are given only texts that parse.
IpAddress v4(const char* text) { return *parse_ipv4(text); }
IpAddress v6(const char* text) { return *parse_ipv6(text); }

// Only four decimal parts of 0 to 255 with no leading zeros pass. Signs, hex, whitespace, a
// prefix, a missing or fifth part and a non-ASCII character all fail.
TEST(IpAddressText, StrictIpv4) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.1.2.3", true},     {"010.0.0.1", false},
      {"1.2.3.00", false},    {"256.1.1.1", false},      {"1.2.3", false},       {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},    {"+1.2.3.4", false},       {"1..2.3", false},      {"0x1.2.3.4", false},
      {"1000.1.1.1", false},  {"", false},               {"1.2.3.4/8", false},   {"١.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text).has_value(), c.valid) << c.text;
}

TEST(IpAddressText, Ipv6ParsesAndFormatsInRfc5952Form) {
  const struct {
    const char* text;
    const char* formatted;  // nullptr: not an IPv6 address
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0001:02::3", "1:2::3"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::abcd", "fe80::abcd"},
      {":::", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"[::1]", nullptr},
      {"::1%eth0", nullptr},
      {"1.2.3.4::", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {"::1.2.3", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"g::", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv6(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // This is an ASSERT because the next line formats the parsed value.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(format_ip_address(*parsed), c.formatted) << c.text;
    }
  }
  // IPv4 values go through the same formatter and come out as plain dotted quads.
  EXPECT_EQ(format_ip_address(v4("192.0.2.1")), "192.0.2.1");
}

TEST(IpNetworkText, FormsAndContainment) {
  const struct {
    const char* name;
    const char* text;
    std::optional<unsigned> prefix;  // nothing: no network
    const char* inside;
    const char* outside;
  } cases[] = {
      {"host_bits_kept", "10.1.2.3/8", 8, "10.200.0.1", "11.0.0.1"},
      {"netmask", "192.168.0.0/255.255.0.0", 16, "192.168.7.7", "192.169.0.1"},
      {"netmask_zero", "0.0.0.0/0.0.0.0", 0, "8.8.8.8", nullptr},
      {"netmask_gap", "192.168.0.0/255.0.255.0", std::nullopt, nullptr, nullptr},
      {"two_slashes", "10.0.0.0/8/9", std::nullopt, nullptr, nullptr},
      {"plus_sign", "10.0.0.0/+8", 8, "10.9.9.9", nullptr},
      {"leading_zeros", "10.0.0.0/0008", 8, "10.9.9.9", nullptr},
      {"too_long", "10.0.0.0/33", std::nullopt, nullptr, nullptr},
      {"empty_prefix", "10.0.0.0/", std::nullopt, nullptr, nullptr},
      {"double_plus", "10.0.0.0/++8", std::nullopt, nullptr, nullptr},
      {"no_prefix", "10.0.0.1", 32, "10.0.0.1", "10.0.0.2"},
      {"everything_v4", "0.0.0.0/0", 0, "255.1.2.3", "::1"},
      {"v6_host", "::1", 128, "::1", "127.0.0.1"},
      {"v6_prefix", "2001:db8::/+32", 32, "2001:db8:ffff::1", "2001:db9::1"},
      {"v6_odd_prefix", "2001:db8:8000::/33", 33, "2001:db8:8000::1", "2001:db8:7fff::1"},
      {"v6_too_long", "::/129", std::nullopt, nullptr, nullptr},
      {"v6_netmask", "::1/255.0.0.0", std::nullopt, nullptr, nullptr},
      {"leading_zero_v4", "010.0.0.1", std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto net = parse_ip_network(c.text);
    // Parse success must match whether the row gives a prefix. Rows that must fail skip the
    // containment checks.
    ASSERT_EQ(net.has_value(), c.prefix.has_value()) << c.name;
    if (!net) continue;
    EXPECT_EQ(net->prefix_length, *c.prefix) << c.name;
    if (c.inside) {
      EXPECT_TRUE(network_contains(*net, *parse_ip_address(c.inside))) << c.name;
    }
    if (c.outside) {
      EXPECT_FALSE(network_contains(*net, *parse_ip_address(c.outside))) << c.name;
    }
  }
}

// canonical_address turns only the ::ffff: mapped form into IPv4. The ::a.b.c.d form and other
// IPv6 addresses stay unchanged, and both all-zero addresses count as unspecified.
TEST(IpAddressText, MappedAndUnspecified) {
  EXPECT_EQ(canonical_address(v6("::ffff:10.0.0.1")), v4("10.0.0.1"));
  EXPECT_EQ(canonical_address(v6("::10.0.0.1")), v6("::10.0.0.1"));
  EXPECT_EQ(canonical_address(v6("2001:db8::1")), v6("2001:db8::1"));
  EXPECT_TRUE(is_unspecified(v4("0.0.0.0")));
  EXPECT_TRUE(is_unspecified(v6("::")));
  EXPECT_FALSE(is_unspecified(v6("::1")));
  EXPECT_FALSE(is_unspecified(v4("0.0.0.1")));
}

// Which spellings are an address: the policy decides on the address and the proxy connects to it, with no
// lookup in between; what a resolver could read as something else than the text decided on is not looked up.
TEST(DestinationHost, WhichSpellingsAreAddressesAndWhichNames) {
  using Kind = DestinationHost::Kind;
  const struct {
    const char* name;
    std::string host;
    Kind kind;
    const char* address;
  } cases[] = {
      {"dotted", "127.0.0.1", Kind::Address, "127.0.0.1"},
      {"two_parts", "127.1", Kind::Address, "127.0.0.1"},
      {"three_parts", "10.1.258", Kind::Address, "10.1.1.2"},
      {"one_number", "2130706433", Kind::Address, "127.0.0.1"},
      {"hex_and_octal", "0x7f.0.0.01", Kind::Address, "127.0.0.1"},
      {"hex_upper_case", "0X7F.1", Kind::Address, "127.0.0.1"},
      {"bare_0x_is_zero", "0x", Kind::Address, "0.0.0.0"},
      {"leading_zero_is_octal", "010.0.0.1", Kind::Address, "8.0.0.1"},
      {"trailing_dot", "127.0.0.1.", Kind::Address, "127.0.0.1"},
      {"largest", "0xffffffff", Kind::Address, "255.255.255.255"},
      {"ipv6", "2001:DB8::1", Kind::Address, "2001:db8::1"},
      {"ipv6_dotted_tail", "::1.2.3.4", Kind::Address, "::102:304"},
      {"ipv4_mapped_is_ipv4", "::ffff:10.0.0.7", Kind::Address, "10.0.0.7"},
      {"ipv4_mapped_in_hex", "::ffff:a00:7", Kind::Address, "10.0.0.7"},
      {"name", "example.org", Kind::Name, nullptr},
      {"name_with_trailing_dot", "example.org.", Kind::Name, nullptr},
      {"numeric_labels_before_a_name", "1.2.3.example", Kind::Name, nullptr},
      {"single_label", "localhost", Kind::Name, nullptr},
      {"octet_too_large", "256.0.0.1", Kind::Neither, nullptr},
      {"last_part_too_large", "1.2.65536", Kind::Neither, nullptr},
      {"beyond_32_bits", "4294967296", Kind::Neither, nullptr},
      {"five_parts", "1.2.3.4.5", Kind::Neither, nullptr},
      {"bad_octal_digit", "08.0.0.1", Kind::Neither, nullptr},
      {"name_ending_in_a_number", "host.example.1", Kind::Neither, nullptr},
      {"name_ending_in_hex", "example.0x1f", Kind::Neither, nullptr},
      {"empty_part", "1..2", Kind::Neither, nullptr},
      {"two_trailing_dots", "127.0.0.1..", Kind::Neither, nullptr},
      {"ipv6_zone", "fe80::1%eth0", Kind::Neither, nullptr},
      {"port_left_on", "example.org:80", Kind::Neither, nullptr},
      {"brackets_left_on", "[::1]", Kind::Neither, nullptr},
      {"empty", "", Kind::Neither, nullptr},
      {"only_a_dot", ".", Kind::Neither, nullptr},
      {"leading_dot", ".example.org", Kind::Neither, nullptr},
      {"empty_label", "example..org", Kind::Neither, nullptr},
      {"nul", std::string("127.0.0.1\0x", 11), Kind::Neither, nullptr},
      {"space", "127.0.0.1 ", Kind::Neither, nullptr},
      {"sign", "+127.0.0.1", Kind::Neither, nullptr},
  };
  // Neither covers a last part above its width (65535 for three parts), a name whose last label is
  // numeric or hex, empty labels, zones, ports, brackets, NUL, spaces and signs. The address is
  // compared only for Address rows.
  for (const auto& c : cases) {
    const DestinationHost d = classify_destination_host(c.host);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    if (c.address) EXPECT_EQ(format_ip_address(d.address), c.address) << c.name;
  }
}

}  // namespace
}  // namespace sandbox::network
