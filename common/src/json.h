// A small JSON reader that decoders drive value by value (pull style), and a compact JSON writer.
//
//   common::json::Reader r(text);
//   if (auto s = r.begin_object("struct Config"); !s) return s;   // "invalid type: null, expected struct Config
//   for (;;) {                                                      //  at line 1 column 4"
//     auto key = r.next_key();  if (!key) return fail(key.error());  if (!*key) break;
//     if (**key == "name") name = r.read_string("a string"); else r.skip_value();   // (check each result)
//   }
//   r.end_object(); r.end();
//
// The documents our programs read (the network policy, the sandbox policy, the capability-SID file) have
// their error texts fixed down to the word, in one established style: "invalid type: integer `5`,
// expected u32", "duplicate field `x`", "unknown variant `x`, expected `a` or `b`", "trailing characters",
// each followed by " at line L column C". A general JSON library keeps only the last of two equal keys and
// words its errors differently, so the reader is our own. It reads as it goes: a decoder sees a member's
// key before the member's value is read, and a failure is reported at the byte where it was noticed.
//
// Positions: lines count from 1; the column is the number of bytes of that line consumed when the error was
// noticed ("error") or one more than that, the byte looked at but not taken ("peek error"). Every method that
// fails leaves the reader unusable; the decoder returns the error as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace common::json {

// The reader's own syntax messages, worded as callers quote them.
namespace msg {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace msg

// The standard messages of a decoder, for errors that are not about syntax.
std::string invalid_type(std::string_view found, std::string_view expected);   // "invalid type: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);  // "invalid value: ..."
std::string invalid_length(std::size_t length, std::string_view expected);     // "invalid length {n}, expected {e}"
std::string missing_field(std::string_view field);                              // "missing field `x`"
std::string duplicate_field(std::string_view field);                            // "duplicate field `x`"
// "unknown variant `x`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "{message} at line {line} column {column}"
std::string with_position(std::string_view message, std::size_t line, std::size_t column);

// A number as the reader classifies it: a non-negative integer that fits 64 bits, a negative one that fits
// signed 64 bits, or anything else (fraction, exponent, out of range integer, "-0") as a double.
struct Number {
  std::variant<std::uint64_t, std::int64_t, double> value;
};
// "integer `5`", "integer `-5`", "floating point `1.5`" (the double in its shortest round-trip form).
std::string describe_number(const Number& number);
// The shortest text that reads back as `value`: "1.0", "1e20", "1.5e-7", "-0.0", "NaN", "inf".
std::string format_double(double value);

// A value read whole, for decoders that must look at members before they know what they mean. Objects keep
// their members in document order, repeated keys included.
struct Value {
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data;
};
struct Value::Member {
  std::string key;
  Value value;
};
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

class Reader {
 public:
  explicit Reader(std::string_view text);

  // Skips JSON white space (and the colon after a key) and returns the next byte, which stays unread;
  // nothing at the end of the text.
  Result<std::optional<char>> peek();

  // Scalars. `expected` names what the decoder wanted, for "invalid type: ..., expected {expected}".
  Result<std::string> read_string(std::string_view expected);
  Result<Number> read_number(std::string_view expected);
  // An integer 0..4294967295: other numbers give "invalid value: integer `n`, expected u32" or "invalid type:
  // floating point `x`, expected u32".
  Result<std::uint32_t> read_u32();
  // A `null` where only null fits ("expected unit").
  Status read_null(std::string_view expected);
  // `null` is nothing; anything else is read by read_string.
  Result<std::optional<std::string>> read_optional_string(std::string_view expected);
  // An enumeration without data, written "name" or {"name": null}; returns the index into `variants`.
  Result<std::size_t> read_unit_variant(std::span<const std::string_view> variants);

  // Objects: begin_object, then next_key until it yields nothing (the closing brace is seen, not taken),
  // reading each member's value in between, then end_object. The value of a member is preceded by its colon,
  // which every read_* and skip_value take themselves.
  Status begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  Status end_object();
  // Arrays: begin_array, then has_next_element before each element, then end_array, which reports an element
  // beyond what the decoder took as "trailing characters" (or "trailing comma").
  Status begin_array(std::string_view expected);
  Result<bool> has_next_element();
  Status end_array();
  // Which container opens next: '{', '[' or neither (then the decoder calls invalid_type_here).
  std::optional<char> peek_container();

  // Reads any well-formed value and forgets it; iterative, so depth is bounded only by the text.
  Status skip_value();
  // Reads any value whole; arrays and objects nest at most 127 levels below the current one
  // ("recursion limit exceeded").
  Result<Value> read_value();

  // After the document: only white space may follow ("trailing characters").
  Status end();

  // Errors made by the decoder. invalid_type_here reads the value it describes (so that "null" is checked
  // and a string is quoted), or reports the syntax error met while reading it.
  Error invalid_type_here(std::string_view expected);
  Error error_here(std::string_view message) const;       // at the bytes consumed so far
  Error peek_error_here(std::string_view message) const;  // one byte further
  // A decoder's error about the container it is reading (duplicate or missing field, wrong length): noticed
  // when the container has been read as far as its closing bracket `close`, which is then taken too.
  Error container_error(std::string_view message, char close);

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const;
  std::optional<char> peek_byte() const;
  char next_byte();
  void skip_white_space();
  Status colon_if_value();
  Status parse_ident(std::string_view rest);
  Result<std::string> parse_string_body();
  Status skip_string_body();
  Status parse_escape(std::string& out);
  Result<std::uint16_t> parse_hex4();
  Result<Number> parse_number_after_sign(bool negative);
  Result<double> parse_float_tail(std::size_t start);
  Status skip_number();
  Result<Value> read_value_at(int remaining_depth);
  Status enter();
  // Opens an object or an array: `open` is its first character, `expected` names it in a type error.
  Status begin_container(char open, std::string_view expected);
  void leave();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_;
  // Set by next_key: the next value belongs to an object member and is preceded by ':'.
  bool value_after_key_ = false;
  // Per open container: whether the first member or element is still to come.
  std::vector<bool> first_;
};

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \f \n \r \t, other control
// characters as \u00xx (lower-case hex), everything else as it stands.
void append_quoted(std::string& out, std::string_view text);

// Builds compact JSON (no white space between tokens), placing the commas itself.
//
//   Writer w; w.begin_object(); w.key("pid"); w.number(7); w.key("ips"); w.begin_array(); w.end_array();
//   w.end_object();  w.text() == R"({"pid":7,"ips":[]})"
class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view value);
  void number(std::uint64_t value);
  void null();
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace common::json
