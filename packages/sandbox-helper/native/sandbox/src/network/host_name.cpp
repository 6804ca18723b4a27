#include "network/host_name.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace sandbox::network {
namespace {

// Characters the URL Standard forbids in a domain after its IDNA conversion: the C0 controls, DEL and the
// characters that delimit a URL's parts. The conversion can bring them in from other characters (U+FF1A
// FULLWIDTH COLON becomes ':', U+FF0F FULLWIDTH SOLIDUS '/'), and "evil.test：80" must not become a host that
// carries a port, nor a Host field that names another authority. The form is ASCII by construction; a byte
// beyond it is refused rather than trusted.
bool is_forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

struct Idn2Free {
  void operator()(std::uint8_t* p) const { idn2_free(p); }
};

}  // namespace

std::optional<std::string> canonical_host(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  // The library reads text up to its first NUL: a host that holds one would be converted only in part.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;

  // UTS #46 non-transitional processing, as current browsers and curl (with libidn2) do: it lower-cases and
  // maps (full-width forms, U+212A to "k", ideographic full stops to '.'), puts the text in NFC and keeps 'ß',
  // final sigma and the joiners as themselves, so "faß.de" is looked up as the name it is and not as
  // "fass.de", another registered name. No transitional second try, as curl makes: a host that one set of rules
  // refuses is refused, never turned into a name those rules did not give. Without STD3's ASCII rules, as
  // browsers: an ASCII label beside a non-ASCII one ("under_score" in "bücher.under_score.test") passes as it
  // would in an all-ASCII host; what no host may carry is refused below.
  const std::string text(host);
  std::uint8_t* converted = nullptr;
  const int status = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &converted,
                                    IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<std::uint8_t, Idn2Free> owned(converted);
  if (status != IDN2_OK || converted == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(converted));
  // A host of characters that IDNA drops (U+00AD SOFT HYPHEN) names nothing.
  if (out.empty()) return std::nullopt;
  if (std::any_of(out.begin(), out.end(),
                  [](char c) { return is_forbidden_in_domain(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return out;
}

}  // namespace sandbox::network
