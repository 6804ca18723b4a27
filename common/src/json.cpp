/*
 * Reads and writes JSON text and builds the error messages about it. The Reader walks a
 * string_view by byte index: a typed read first consumes any colon pending after a key, then white
 * space, then chooses by the first byte, while objects and arrays are walked step by step, with
 * the first_ stack telling whether a comma is due and remaining_depth_, shared by enter and leave,
 * bounding nesting. read_value builds a whole Value recursively and skip_value passes one by
 * without building it. Every error carries a line and column found by rescanning the text from its
 * start. The Writer appends to out_ and places commas and colons with the same first_ and
 * after_key_ scheme.
 */
#include "json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "hex.h"
#include "utf8.h"

namespace common::json {
namespace {

// Arrays and objects may nest 127 levels deep when a value is read whole (the outermost counts as one); the
// 128th fails. Values that are skipped are not limited.
constexpr int kRecursionLimit = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A found string as the error texts quote it: in double quotes, with quote, backslash and control characters
// escaped.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    const char32_t c = step.code_point;
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += "\\u{" + to_hex_number(c) + "}";
        } else {
          out.append(text.substr(pos, step.length));
        }
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

}  // namespace

// Fixed message formats that the Reader and its callers compose, e.g. invalid_type("null", "u32")
// gives "invalid type: null, expected u32", and with_position then appends " at line L column C".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The phrasing depends on how many names are accepted: none, one, two joined by "or", or three and
// more as "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  out += "expected ";
  if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

std::string with_position(std::string_view message, std::size_t line, std::size_t column) {
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  // Zero returns before to_chars; the sign was taken from signbit, so -0.0 prints as "-0.0".
  if (value == 0) return out + "0.0";
  // The shortest round-trip digits come from to_chars; the layout around them is chosen as the error texts
  // show floats: plain notation from 1e-5 up to below 1e16, scientific outside it.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars takes no leading '+', and to_chars writes one for a non-negative exponent ("e+03"),
  // so it is dropped first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Example 1234.5: to_chars gives "1.2345e+03", so digits is "12345", exponent 3, kk 4 and k -1,
  // and the second branch prints "1234.5". 100 gives digits "1", kk 3, k 2, so the first branch
  // prints "100.0"; 0.001 gives kk -2 and the third branch prints "0.001"; 1e20 gives kk 21, past
  // 16, so "1e20".
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;    // power of ten of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe_number(const Number& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) return "integer `" + std::to_string(*u) + "`";
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + format_double(std::get<double>(number.value)) + "`";
}

// The wording matches what invalid_type_here builds from raw text, so a type error reads alike
// whether the value was parsed first or not; containers are named by kind only.
std::string describe(const Value& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(const Number& n) const { return describe_number(n); }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    std::string operator()(const Value::Array&) const { return "sequence"; }
    std::string operator()(const Value::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

// ---------------------------------------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view text) : text_(text), remaining_depth_(kRecursionLimit) {}

Reader::Position Reader::position_of(std::size_t index) const {
  Position pos{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = index - line_start;
  return pos;
}

Error Reader::error_here(std::string_view message) const {
  const Position pos = position_of(index_);
  return Error(with_position(message, pos.line, pos.column));
}

Error Reader::peek_error_here(std::string_view message) const {
  const Position pos = position_of(std::min(text_.size(), index_ + 1));
  return Error(with_position(message, pos.line, pos.column));
}

std::optional<char> Reader::peek_byte() const {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

// No bounds check here: each call in this code is preceded by a test that index_ lies inside the
// text.
char Reader::next_byte() { return text_[index_++]; }

void Reader::skip_white_space() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
}

// next_key returns just after the key's closing quote with value_after_key_ set; whichever read of
// the value comes first (a typed read, peek, skip_value, read_value or invalid_type_here) consumes
// the ':' here, so a missing colon is reported at the value.
Status Reader::colon_if_value() {
  if (!value_after_key_) return {};
  skip_white_space();
  const auto c = peek_byte();
  // The flag stays set on failure, so that whichever read comes next reports the same error.
  if (!c) return fail(peek_error_here(msg::kEofWhileParsingObject));
  if (*c != ':') return fail(peek_error_here(msg::kExpectedColon));
  ++index_;
  value_after_key_ = false;
  return {};
}

Result<std::optional<char>> Reader::peek() {
  // The colon must go first: a peek that returned the ':' itself would make every typed read see
  // the wrong byte.
  if (auto s = colon_if_value(); !s) return fail(std::move(s.error()));
  skip_white_space();
  return peek_byte();
}

// Callers consume the first letter themselves, having chosen by it; a mismatch is consumed before
// error_here, so the position names the wrong byte, e.g. "nul!" fails at the '!'.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingValue));
    if (next_byte() != expected) return fail(error_here(msg::kExpectedSomeIdent));
  }
  return {};
}

Result<std::uint16_t> Reader::parse_hex4() {
  // With fewer than four bytes left, index_ jumps to the end so that the EOF error points there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error_here(msg::kEofWhileParsingString));
  }
  int value = 0;
  bool ok = true;
  // All four bytes are read even after a bad one, so an invalid escape such as "12G4" is reported
  // after its fourth byte; four digits fit 16 bits, so the cast cannot lose value.
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(text_[index_ + static_cast<std::size_t>(i)]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return fail(error_here(msg::kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

Status Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingString));
  const char c = next_byte();
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return fail(error_here(msg::kInvalidEscape));
  }
  auto first = parse_hex4();
  if (!first) return fail(std::move(first.error()));
  const char32_t n1 = *first;
  // A trailing half (DC00 to DFFF) standing first is refused.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(error_here(msg::kLoneLeadingSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A character beyond the BMP is written as two escapes, the UTF-16 surrogate pair.
  if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingString));
  // The second escape must follow at once; a byte that is not '\\' or 'u' is consumed before
  // error_here so that the error points at it.
  if (text_[index_] != '\\') {
    ++index_;
    return fail(error_here(msg::kUnexpectedEndOfHexEscape));
  }
  ++index_;
  if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingString));
  if (text_[index_] != 'u') {
    ++index_;
    return fail(error_here(msg::kUnexpectedEndOfHexEscape));
  }
  ++index_;
  auto second = parse_hex4();
  if (!second) return fail(std::move(second.error()));
  const char32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error_here(msg::kLoneLeadingSurrogate));
  append_utf8(out, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
  return {};
}

// Called after the opening quotation mark.
Result<std::string> Reader::parse_string_body() {
  // Copies runs of plain bytes in bulk, stopping only at a quote, a backslash or a byte below
  // 0x20; bytes 0x80 and above pass unchecked until the whole result is tested once after the
  // closing quote.
  std::string out;
  for (;;) {
    const std::size_t start = index_;
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(start, index_ - start));
    if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingString));
    const char c = next_byte();
    if (c == '"') break;
    if (c == '\\') {
      if (auto s = parse_escape(out); !s) return fail(std::move(s.error()));
      continue;
    }
    return fail(error_here(msg::kControlCharacter));
  }
  // A raw byte that is not valid UTF-8, e.g. a lone 0xFF, fails here, with the position after the
  // closing quote rather than at the byte.
  if (!is_valid_utf8(out)) return fail(error_here(msg::kInvalidUnicodeCodePoint));
  return out;
}

// A skipped string is checked for its syntax only; its escapes need not form characters.
Status Reader::skip_string_body() {
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingString));
    const char c = next_byte();
    if (c == '"') return {};
    if (c != '\\') return fail(error_here(msg::kControlCharacter));
    if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingString));
    switch (next_byte()) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (auto h = parse_hex4(); !h) return fail(std::move(h.error()));
        break;
      default: return fail(error_here(msg::kInvalidEscape));
    }
  }
}

// Called after an optional '-'; reads the rest of the number.
Result<Number> Reader::parse_number_after_sign(bool negative) {
  // start includes the '-' when there is one, so parse_float_tail converts the signed text.
  const std::size_t start = negative ? index_ - 1 : index_;
  if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingValue));
  const char first = next_byte();
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero may not be followed by another digit: "01" fails, pointing at the '1'.
    if (auto c = peek_byte(); c && is_digit(*c)) return fail(peek_error_here(msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (auto c = peek_byte()) {
      if (!is_digit(*c)) break;
      const auto digit = static_cast<std::uint64_t>(*c - '0');
      // Example: significand 1844674407370955161 and digit 6 exceed (UINT64_MAX - 6) / 10 =
      // 1844674407370955160, since the result would be 2^64; with digit 5 the test passes and
      // gives UINT64_MAX. Digits are still consumed after overflow so that the whole integer
      // reaches parse_float_tail.
      if (significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return fail(error_here(msg::kInvalidNumber));
  }
  const auto next = peek_byte();
  if (next && (*next == '.' || *next == 'e' || *next == 'E')) {
    auto f = parse_float_tail(start);
    if (!f) return fail(std::move(f.error()));
    return Number{*f};
  }
  if (overflow) {
    // An integer too long for 64 bits is read as floating point.
    auto f = parse_float_tail(start);
    if (!f) return fail(std::move(f.error()));
    return Number{*f};
  }
  if (!negative) return Number{significand};
  // "-0" and integers below the signed 64-bit range are floating point too.
  if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
    // -static_cast<double>(0) is -0.0, so "-0" keeps its sign.
    return Number{-static_cast<double>(significand)};
  }
  // The subtraction is done in unsigned arithmetic, and the conversion to signed is modular in
  // C++20, so significand 2^63 yields INT64_MIN.
  return Number{static_cast<std::int64_t>(0 - significand)};
}

// Reads an optional fraction and exponent, then converts the whole number text from `start`.
Result<double> Reader::parse_float_tail(std::size_t start) {
  if (auto c = peek_byte(); c && *c == '.') {
    ++index_;
    bool any = false;
    while (auto d = peek_byte()) {
      if (!is_digit(*d)) break;
      ++index_;
      any = true;
    }
    // A '.' needs at least one digit after it: "1." fails as an invalid number, or as end of input
    // when the text ends there.
    if (!any) {
      return fail(peek_byte() ? peek_error_here(msg::kInvalidNumber) : peek_error_here(msg::kEofWhileParsingValue));
    }
  }
  if (auto c = peek_byte(); c && (*c == 'e' || *c == 'E')) {
    ++index_;
    if (auto s = peek_byte(); s && (*s == '+' || *s == '-')) ++index_;
    if (index_ >= text_.size()) return fail(error_here(msg::kEofWhileParsingValue));
    // The exponent needs a digit after its optional sign: "1e" and "1e+x" fail.
    if (!is_digit(next_byte())) return fail(error_here(msg::kInvalidNumber));
    while (auto d = peek_byte()) {
      if (!is_digit(*d)) break;
      ++index_;
    }
  }
  // strtod rounds correctly (the programs never change the C locale, so the decimal point is always ".");
  // the text is already known to be a well-formed JSON number.
  const std::string number(text_.substr(start, index_ - start));
  errno = 0;
  const double value = std::strtod(number.c_str(), nullptr);
  // A value too large for a double fails; a very small one that strtod rounds towards zero is
  // accepted.
  if (std::isinf(value)) return fail(error_here(msg::kNumberOutOfRange));
  return value;
}

// Checks the same number grammar as parse_number_after_sign and parse_float_tail but converts
// nothing, so a skipped "1e999" or a 30-digit integer passes.
Status Reader::skip_number() {
  // The first byte is '-' or a digit.
  if (text_[index_] == '-') ++index_;
  // '\0' stands for end of text and is not a digit, so "-" alone reaches kInvalidNumber.
  const char first = index_ < text_.size() ? next_byte() : '\0';
  if (first == '0') {
    if (auto c = peek_byte(); c && is_digit(*c)) return fail(peek_error_here(msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (auto c = peek_byte()) {
      if (!is_digit(*c)) break;
      ++index_;
    }
  } else {
    return fail(error_here(msg::kInvalidNumber));
  }
  if (auto c = peek_byte(); c && *c == '.') {
    ++index_;
    bool any = false;
    while (auto d = peek_byte()) {
      if (!is_digit(*d)) break;
      ++index_;
      any = true;
    }
    if (!any) return fail(peek_error_here(msg::kInvalidNumber));
  }
  if (auto c = peek_byte(); c && (*c == 'e' || *c == 'E')) {
    ++index_;
    if (auto s = peek_byte(); s && (*s == '+' || *s == '-')) ++index_;
    const char d = index_ < text_.size() ? next_byte() : '\0';
    if (!is_digit(d)) return fail(error_here(msg::kInvalidNumber));
    while (auto e = peek_byte()) {
      if (!is_digit(*e)) break;
      ++index_;
    }
  }
  return {};
}

// Builds the error a typed read gives when another type is there: the scalar present is read in
// full in order to quote it, e.g. read_number("u32") on "abc" yields "invalid type: string
// \"abc\", expected u32". If that scalar is itself malformed, its syntax error is returned
// instead; containers are named without being read. It returns an Error rather than a Status
// because every path fails.
Error Reader::invalid_type_here(std::string_view expected) {
  if (auto s = colon_if_value(); !s) return std::move(s.error());
  skip_white_space();
  const auto c = peek_byte();
  const char b = c ? *c : '\0';
  std::string found;
  switch (b) {
    case 'n':
      ++index_;
      if (auto s = parse_ident("ull"); !s) return std::move(s.error());
      found = "null";
      break;
    case 't':
      ++index_;
      if (auto s = parse_ident("rue"); !s) return std::move(s.error());
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (auto s = parse_ident("alse"); !s) return std::move(s.error());
      found = "boolean `false`";
      break;
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return std::move(s.error());
      found = "string " + debug_quote(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (b == '-' || is_digit(b)) {
        const bool negative = b == '-';
        if (negative) ++index_;
        auto n = parse_number_after_sign(negative);
        if (!n) return std::move(n.error());
        found = describe_number(*n);
        break;
      }
      return peek_error_here(msg::kExpectedSomeValue);
  }
  return error_here(invalid_type(found, expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto c = peek();
  if (!c) return fail(std::move(c.error()));
  // End of input is tested before the type, so an empty value reports EOF rather than an invalid
  // type.
  if (!*c) return fail(peek_error_here(msg::kEofWhileParsingValue));
  if (**c != '"') return fail(invalid_type_here(expected));
  ++index_;
  return parse_string_body();
}

Result<Number> Reader::read_number(std::string_view expected) {
  auto c = peek();
  if (!c) return fail(std::move(c.error()));
  if (!*c) return fail(peek_error_here(msg::kEofWhileParsingValue));
  if (**c == '-') {
    ++index_;
    return parse_number_after_sign(true);
  }
  if (is_digit(**c)) return parse_number_after_sign(false);
  return fail(invalid_type_here(expected));
}

// Only a non-negative integer up to UINT32_MAX succeeds. A larger one or any negative integer is
// an invalid value; a float, which includes "-0", "1.0" and integers past 64 bits, is an invalid
// type. Example: 4294967296 gives "invalid value: integer `4294967296`, expected u32".
Result<std::uint32_t> Reader::read_u32() {
  static constexpr std::string_view kExpected = "u32";
  auto n = read_number(kExpected);
  if (!n) return fail(std::move(n.error()));
  if (const auto* u = std::get_if<std::uint64_t>(&n->value)) {
    if (*u > UINT32_MAX) return fail(error_here(invalid_value(describe_number(*n), kExpected)));
    return static_cast<std::uint32_t>(*u);
  }
  if (std::holds_alternative<std::int64_t>(n->value)) {
    return fail(error_here(invalid_value(describe_number(*n), kExpected)));
  }
  return fail(error_here(invalid_type(describe_number(*n), kExpected)));
}

Status Reader::read_null(std::string_view expected) {
  auto c = peek();
  if (!c) return fail(std::move(c.error()));
  if (!*c) return fail(peek_error_here(msg::kEofWhileParsingValue));
  if (**c == 'n') {
    ++index_;
    return parse_ident("ull");
  }
  return fail(invalid_type_here(expected));
}

Result<std::optional<std::string>> Reader::read_optional_string(std::string_view expected) {
  auto c = peek();
  if (!c) return fail(std::move(c.error()));
  // null gives an empty optional; anything else, end of input included, goes to read_string, whose
  // peek finds the colon already consumed.
  if (*c && **c == 'n') {
    ++index_;
    if (auto s = parse_ident("ull"); !s) return fail(std::move(s.error()));
    return std::optional<std::string>();
  }
  auto s = read_string(expected);
  if (!s) return fail(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// Accepts a unit variant either as a bare string or as a one-member object whose value is null,
// and returns its index in `variants`; an unknown name fails with the list of accepted names.
Result<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> variants) {
  static constexpr std::string_view kIdentifier = "variant identifier";
  auto find = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return fail(error_here(unknown_variant(name, variants)));
  };
  auto c = peek();
  if (!c) return fail(std::move(c.error()));
  if (!*c) return fail(peek_error_here(msg::kEofWhileParsingValue));
  if (**c == '"') {
    auto name = read_string(kIdentifier);
    if (!name) return fail(std::move(name.error()));
    return find(*name);
  }
  if (**c != '{') return fail(peek_error_here(msg::kExpectedSomeValue));
  // {"name": null}: the one-member object form of a variant without data.
  if (auto s = enter(); !s) return fail(std::move(s.error()));
  ++index_;
  auto name = read_string(kIdentifier);
  if (!name) return fail(std::move(name.error()));
  auto index = find(*name);
  if (!index) return fail(std::move(index.error()));
  // The key was read with read_string rather than next_key, so the pending colon is marked by hand
  // for read_null to consume.
  value_after_key_ = true;
  if (auto s = read_null("unit"); !s) return fail(std::move(s.error()));
  leave();
  skip_white_space();
  const auto close = peek_byte();
  if (!close) return fail(error_here(msg::kEofWhileParsingObject));
  if (*close != '}') return fail(error_here(msg::kExpectedSomeValue));
  ++index_;
  return *index;
}

Status Reader::enter() {
  // remaining_depth_ starts at 128 and is decremented before the test, so the 128th open container
  // fails, the same count read_value_at keeps with its `remaining_depth - 1 == 0` test.
  if (--remaining_depth_ == 0) return fail(peek_error_here(msg::kRecursionLimitExceeded));
  return {};
}

void Reader::leave() { ++remaining_depth_; }

// Errors and end of input both give nullopt here; a failed colon leaves value_after_key_ set, so
// the next read reports it.
std::optional<char> Reader::peek_container() {
  auto c = peek();
  if (!c || !*c) return std::nullopt;
  if (**c == '{' || **c == '[') return **c;
  return std::nullopt;
}

Status Reader::begin_container(char open, std::string_view expected) {
  auto c = peek();
  if (!c) return fail(std::move(c.error()));
  if (!*c) return fail(peek_error_here(msg::kEofWhileParsingValue));
  if (**c != open) return fail(invalid_type_here(expected));
  if (auto s = enter(); !s) return fail(std::move(s.error()));
  ++index_;
  // Each open container pushes a flag meaning no element has been seen yet, which next_key and
  // has_next_element clear and end_object and end_array pop.
  first_.push_back(true);
  return {};
}

Status Reader::begin_object(std::string_view expected) { return begin_container('{', expected); }

// Call after begin_object and after each member's value. It returns an empty optional at '}'
// without consuming it, leaving that to end_object; the first key needs no comma, each later one
// needs one, e.g. {"a":1,} fails with kTrailingComma at the '}'.
Result<std::optional<std::string>> Reader::next_key() {
  skip_white_space();
  auto c = peek_byte();
  if (!c) return fail(peek_error_here(msg::kEofWhileParsingObject));
  if (*c == '}') return std::optional<std::string>();
  if (first_.back()) {
    first_.back() = false;
    if (*c != '"') return fail(peek_error_here(msg::kKeyMustBeAString));
  } else if (*c == ',') {
    ++index_;
    skip_white_space();
    c = peek_byte();
    if (!c) return fail(peek_error_here(msg::kEofWhileParsingValue));
    if (*c == '}') return fail(peek_error_here(msg::kTrailingComma));
    if (*c != '"') return fail(peek_error_here(msg::kKeyMustBeAString));
  } else {
    return fail(peek_error_here(msg::kExpectedObjectCommaOrEnd));
  }
  ++index_;
  auto key = parse_string_body();
  if (!key) return fail(std::move(key.error()));
  value_after_key_ = true;
  return std::optional<std::string>(std::move(*key));
}

// The frame and depth are released before the closing brace is checked, so they are popped even
// when this fails. A ',' still waiting reports kTrailingComma; anything else left reports
// kTrailingCharacters.
Status Reader::end_object() {
  first_.pop_back();
  leave();
  skip_white_space();
  const auto c = peek_byte();
  if (!c) return fail(peek_error_here(msg::kEofWhileParsingObject));
  if (*c == '}') {
    ++index_;
    return {};
  }
  if (*c == ',') return fail(peek_error_here(msg::kTrailingComma));
  return fail(peek_error_here(msg::kTrailingCharacters));
}

Status Reader::begin_array(std::string_view expected) { return begin_container('[', expected); }

// Unlike next_key, this consumes the separating comma and leaves the reader at the element for the
// caller to read; at ']' it returns false without consuming it.
Result<bool> Reader::has_next_element() {
  skip_white_space();
  auto c = peek_byte();
  if (!c) return fail(peek_error_here(msg::kEofWhileParsingList));
  if (*c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return fail(peek_error_here(msg::kExpectedListCommaOrEnd));
  ++index_;
  skip_white_space();
  c = peek_byte();
  if (!c) return fail(peek_error_here(msg::kEofWhileParsingValue));
  if (*c == ']') return fail(peek_error_here(msg::kTrailingComma));
  return true;
}

Status Reader::end_array() {
  first_.pop_back();
  leave();
  skip_white_space();
  const auto c = peek_byte();
  if (!c) return fail(peek_error_here(msg::kEofWhileParsingList));
  if (*c == ']') {
    ++index_;
    return {};
  }
  // A comma followed by ']' is a trailing comma; a comma followed by another element, like any
  // other byte, counts as trailing characters.
  if (*c == ',') {
    ++index_;
    skip_white_space();
    const auto d = peek_byte();
    if (d && *d == ']') return fail(peek_error_here(msg::kTrailingComma));
  }
  return fail(peek_error_here(msg::kTrailingCharacters));
}

Error Reader::container_error(std::string_view message, char close) {
  skip_white_space();
  // The closing byte, when it is next, is consumed so that error_here points at it.
  if (auto c = peek_byte(); c && *c == close) ++index_;
  return error_here(message);
}

Status Reader::skip_value() {
  if (auto s = colon_if_value(); !s) return s;
  // The open containers, innermost last; an explicit stack so that nesting depth costs no native stack.
  std::string open;
  for (;;) {
    // A value is expected here.
    skip_white_space();
    const auto c = peek_byte();
    if (!c) return fail(peek_error_here(msg::kEofWhileParsingValue));
    bool opened = false;
    switch (*c) {
      case 'n': ++index_; if (auto s = parse_ident("ull"); !s) return s; break;
      case 't': ++index_; if (auto s = parse_ident("rue"); !s) return s; break;
      case 'f': ++index_; if (auto s = parse_ident("alse"); !s) return s; break;
      case '"': ++index_; if (auto s = skip_string_body(); !s) return s; break;
      case '[': case '{': open += *c; ++index_; opened = true; break;
      default:
        if (*c == '-' || is_digit(*c)) {
          if (auto s = skip_number(); !s) return s;
          break;
        }
        return fail(peek_error_here(msg::kExpectedSomeValue));
    }
    // After a value, or just inside a new container: close what ends here, then find the next value.
    bool accept_comma = !opened;
    for (;;) {
      if (open.empty()) return {};
      const char frame = open.back();
      skip_white_space();
      const auto d = peek_byte();
      if (!d) {
        return fail(peek_error_here(frame == '[' ? msg::kEofWhileParsingList : msg::kEofWhileParsingObject));
      }
      if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
        ++index_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (*d != ',') {
          return fail(peek_error_here(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
        }
        ++index_;
      }
      break;
    }
    // Inside an object, the next member's key and colon are consumed here, so the next pass reads
    // its value like any other.
    if (open.back() == '{') {
      skip_white_space();
      const auto q = peek_byte();
      if (!q) return fail(peek_error_here(msg::kEofWhileParsingObject));
      if (*q != '"') return fail(peek_error_here(msg::kKeyMustBeAString));
      ++index_;
      if (auto s = skip_string_body(); !s) return s;
      skip_white_space();
      const auto colon = peek_byte();
      if (!colon) return fail(peek_error_here(msg::kEofWhileParsingObject));
      if (*colon != ':') return fail(peek_error_here(msg::kExpectedColon));
      ++index_;
    }
  }
}

// The pending colon is consumed first; the depth starts from remaining_depth_, so containers
// already entered through begin_object or begin_array count against the same limit.
Result<Value> Reader::read_value() {
  if (auto s = colon_if_value(); !s) return fail(std::move(s.error()));
  return read_value_at(remaining_depth_);
}

// Recursion is bounded by the depth limit, so the native stack stays small.
Result<Value> Reader::read_value_at(int remaining_depth) {
  skip_white_space();
  const auto c = peek_byte();
  if (!c) return fail(peek_error_here(msg::kEofWhileParsingValue));
  switch (*c) {
    case 'n': ++index_; if (auto s = parse_ident("ull"); !s) return fail(std::move(s.error())); return Value{nullptr};
    case 't': ++index_; if (auto s = parse_ident("rue"); !s) return fail(std::move(s.error())); return Value{true};
    case 'f': ++index_; if (auto s = parse_ident("alse"); !s) return fail(std::move(s.error())); return Value{false};
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return fail(std::move(s.error()));
      return Value{std::move(*s)};
    }
    case '[': case '{': {
      const bool is_array = *c == '[';
      // Testing before recursing means the 128th nested container fails without another native
      // stack frame.
      if (remaining_depth - 1 == 0) return fail(peek_error_here(msg::kRecursionLimitExceeded));
      ++index_;
      Value::Array elements;
      Value::Object members;
      bool first = true;
      for (;;) {
        skip_white_space();
        auto d = peek_byte();
        if (!d) return fail(peek_error_here(is_array ? msg::kEofWhileParsingList : msg::kEofWhileParsingObject));
        if (*d == (is_array ? ']' : '}')) {
          ++index_;
          break;
        }
        if (!first) {
          if (*d != ',') {
            return fail(peek_error_here(is_array ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
          }
          ++index_;
          skip_white_space();
          d = peek_byte();
          if (!d) return fail(peek_error_here(msg::kEofWhileParsingValue));
          if (*d == (is_array ? ']' : '}')) return fail(peek_error_here(msg::kTrailingComma));
        }
        first = false;
        if (is_array) {
          auto v = read_value_at(remaining_depth - 1);
          if (!v) return fail(std::move(v.error()));
          elements.push_back(std::move(*v));
          continue;
        }
        if (*d != '"') return fail(peek_error_here(msg::kKeyMustBeAString));
        ++index_;
        auto key = parse_string_body();
        if (!key) return fail(std::move(key.error()));
        skip_white_space();
        const auto colon = peek_byte();
        if (!colon) return fail(peek_error_here(msg::kEofWhileParsingObject));
        if (*colon != ':') return fail(peek_error_here(msg::kExpectedColon));
        ++index_;
        auto v = read_value_at(remaining_depth - 1);
        if (!v) return fail(std::move(v.error()));
        // Members are appended in text order, and no key is checked against earlier ones.
        members.push_back(Value::Member{std::move(*key), std::move(*v)});
      }
      if (is_array) return Value{std::move(elements)};
      return Value{std::move(members)};
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        const bool negative = *c == '-';
        if (negative) ++index_;
        auto n = parse_number_after_sign(negative);
        if (!n) return fail(std::move(n.error()));
        return Value{std::move(*n)};
      }
      return fail(peek_error_here(msg::kExpectedSomeValue));
  }
}

Status Reader::end() {
  skip_white_space();
  // After the top-level value only white space may remain: "1 2" fails at the '2'.
  if (peek_byte()) return fail(peek_error_here(msg::kTrailingCharacters));
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Writer

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += lower_hex_digit(c >> 4);
          out += lower_hex_digit(c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void Writer::before_value() {
  // A value right after key() takes no comma, since the key already placed one; at top level, with
  // no open container, no comma is ever written.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    // Example: begin_object, key("a"), number(1), key("b"), null() and end_object give
    // {"a":1,"b":null}, the comma written when key("b") finds its frame flag already cleared.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  // The closing byte needs no comma handling: begin_object already counted this container as one
  // value of its enclosing frame.
  out_ += '}';
  first_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  first_.pop_back();
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace common::json
