// The one form of a destination's host name: what the policy matches, the name that is looked up, the host that
// the decision record, the block page and a forwarded request carry.
//
//   auto host = network::canonical_host("BÜCHER.test");   // "xn--bcher-kva.test"
//   network::canonical_host("Under_score.Test");           // unchanged: an ASCII host is taken as written
//   network::canonical_host("bü cher.test");               // nothing: no valid form, the request is refused
//
// Why: a name written with non-ASCII characters has other spellings that reach the same host ("bücher.test",
// "BÜCHER.test", "xn--bcher-kva.test", a composed or decomposed "ü"), and some non-ASCII characters fold into
// ASCII ones (U+212A KELVIN SIGN into "k"). Matched, looked up and recorded each in its own way, one spelling got
// past a rule written in another, or was decided as one name and looked up as another. So every non-ASCII host
// is turned into the single ASCII form that name servers know, before anything else sees it; an ASCII host is
// already in the form that is looked up and is left exactly as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sandbox::network {

// An ASCII host: unchanged (no lower-casing and no checks: names with '_', odd ASCII names and "xn--" labels
// stay as the client wrote them, and an address written out stays the address). Any other host: its IDNA form
// under UTS #46 non-transitional processing (lower-cased, NFC, each non-ASCII label as an "xn--" label), or
// nothing when it has none: a code point IDNA disallows, a label or name too long, text that is no UTF-8, or a
// form that holds a character no host name may carry. Trailing dots stay, as they do on an ASCII host: the name
// is looked up as the fully qualified name written, and matching leaves them out ("bücher.test." meets a rule
// for "bücher.test" and is looked up as "xn--bcher-kva.test.").
std::optional<std::string> canonical_host(std::string_view host);

}  // namespace sandbox::network
