/*
 * Tests for canonical_host, which returns one lookup form for a host name or none. A host made
 * only of ASCII comes back byte for byte, even when it has upper case, an underscore, a trailing
 * dot, a bad punycode label, a blank or a NUL. A host with any other character is mapped to
 * lower-case punycode labels, with wide digits and full stops folded to ASCII. A host that cannot
 * take a valid form, or whose folding would bring in a port, path or blank, gets std::nullopt.
 */
#include "network/host_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox::network {
namespace {

TEST(CanonicalHost, AsciiHostsStayAsWritten) {
  for (std::string host : {"Under_score.Test", "XN--BCHER-KVA.test", "xn--zz.test", "example.com.", "-odd-.test",
                           "127.0.0.1", "::1", "a b:80", ""}) {
    EXPECT_EQ(canonical_host(host), host) << host;
  }
  // A 300-byte label is past the length a DNS label may have, yet ASCII input comes back unchanged
  // rather than refused.
  const std::string long_label(300, 'a');
  EXPECT_EQ(canonical_host(long_label), long_label);
  // Built with an explicit length of 3 so the NUL stays inside the string; as ASCII it passes
  // through too.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(canonical_host(with_nul), with_nul);
}

TEST(CanonicalHost, OtherHostsTakeTheirOneForm) {
  const struct {
    const char* name;
    std::string host;
    const char* canonical;
  } cases[] = {
      {"lower_case", "bücher.test", "xn--bcher-kva.test"},
      {"upper_case", "BÜCHER.Test", "xn--bcher-kva.test"},
      {"trailing_dot_kept", "bücher.test.", "xn--bcher-kva.test."},
      {"ideographic_full_stop", "bücher。test", "xn--bcher-kva.test"},
      {"decomposed", "bu\u0308cher.test", "xn--bcher-kva.test"},
      {"kelvin_sign", "\u212Ax.test", "kx.test"},
      {"full_width_address", "１２７．０．０．１", "127.0.0.1"},
      {"sharp_s_kept", "faß.de", "xn--fa-hia.de"},
      {"ascii_label_beside", "bücher.Under_score.test", "xn--bcher-kva.under_score.test"},
  };
  // The name goes with each failure so a broken case can be told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_host(c.host), c.canonical) << c.name;
  }
}

// Builds long inputs, such as five 61-byte "x...x." pieces that push a name past its length, or
// half a million combining marks.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CanonicalHost, HostsWithoutAValidFormHaveNone) {
  const struct {
    const char* name;
    std::string host;
  } cases[] = {
      {"disallowed_code_point", "\u2212b\u00fccher.test"},
      {"blank_inside_a_label", "b\u00fc cher.test"},
      {"label_too_long", std::string(60, 'x') + "\u00fc\u00fc\u00fc\u00fc.test"},
      {"name_too_long", repeated(std::string(60, 'x') + ".", 5) + "\u00fc.test"},
      {"hyphens_at_3_and_4", "ab--\u00fc.test"},
      {"bad_punycode_beside", "b\u00fccher.xn--zz.test"},
      {"not_utf8",
       "b\xfc"
       "cher.test"},
      {"nul_inside", std::string("b\u00fccher.test") + '\0' + ".evil"},
      {"full_width_colon_brings_a_port", "b\u00fccher.test\uFF1A80"},
      {"full_width_solidus_brings_a_path", "b\u00fccher.test\uFF0Fx"},
      {"ideographic_space_brings_a_blank", "b\u00fccher.test\u3000"},
      {"nothing_left", "\u00AD"},
      {"a_megabyte_of_combining_marks", repeated("\u0308", 1 << 19) + "a.test"},
  };
  // Each case must give std::nullopt: a soft hyphen alone leaves nothing, and a wide colon,
  // solidus or ideographic space would fold to a port, path or blank.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_host(c.host), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace sandbox::network
