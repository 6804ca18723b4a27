#include "ignore_error.h"

#include <utility>

#include "hex.h"
#include "utf8.h"

namespace ignore {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const common::Utf8Step step = common::decode_utf8(s, i);
    const char32_t c = step.code_point;
    i += step.length;
    if (!step.valid) {
      // Globs and names may hold bytes that are not text; show them rather than hide them behind U+FFFD.
      for (std::size_t k = start; k < i; ++k) {
        const auto byte = static_cast<unsigned char>(s[k]);
        out += "\\x";
        out += common::upper_hex_digit(byte >> 4);
        out += common::upper_hex_digit(byte);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += "\\u{" + common::to_hex_number(c) + "}";
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string IgnoreError::debug() const {
  return std::visit(
      Overloaded{
          // The glob stands under Some(...): the debug form reads as it always has.
          [](const Glob& g) { return "Glob { glob: Some(" + quoted(g.glob) + "), err: " + quoted(g.err) + " }"; },
          [](const UnrecognizedFileType& u) { return "UnrecognizedFileType(" + quoted(u.name) + ")"; },
          [](const InvalidDefinition&) { return std::string("InvalidDefinition"); },
      },
      v_);
}

}  // namespace ignore
