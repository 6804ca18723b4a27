/*
 * Tests the JSON reader and writer: positioned syntax errors, a nesting limit that applies to
 * read_value but not skip_value, decoded strings and numbers, describe and format_double texts,
 * standard decoder messages, and a small hand-written decoder that pins where decoder errors are
 * placed. read_whole and skip_whole read one value then end(), returning the first error message
 * or empty text.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace common::json {
namespace {

// Reads one whole value and the end of the text; the error text, or "" on success.
std::string read_whole(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v.error().message();
  auto e = r.end();
  return e ? "" : e.error().message();
}

// Same as read_whole with skip_value in place of read_value.
std::string skip_whole(std::string_view text) {
  Reader r(text);
  auto v = r.skip_value();
  if (!v) return v.error().message();
  auto e = r.end();
  return e ? "" : e.error().message();
}

struct SyntaxCase {
  const char* name;
  std::string text;
  std::string error;
};

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  const SyntaxCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "   ", "EOF while parsing a value at line 1 column 3"},
      {"open_list", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"open_object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"missing_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"list_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
      {"object_trailing_comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"short_null", "nul", "EOF while parsing a value at line 1 column 3"},
      {"misspelt_null", "nulx", "expected ident at line 1 column 4"},
      {"open_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"bad_escape", "\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"control_character", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"leading_zero", "01", "invalid number at line 1 column 2"},
      {"lone_minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus_letter", "-x", "invalid number at line 1 column 2"},
      {"bare_point", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point_letter", "1.x", "invalid number at line 1 column 3"},
      {"huge_float", "1e400", "number out of range at line 1 column 5"},
      {"number_key", "{1:2}", "key must be a string at line 1 column 2"},
      {"missing_list_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing_object_comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"no_value", "]", "expected value at line 1 column 1"},
      {"trailing", "[1] x", "trailing characters at line 1 column 5"},
      {"later_line", "{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"lone_trail_surrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"fine", " {\"a\":[1,-2,3.5e1,\"x\\u00e9\\ud83d\\ude00\",true,false,null]} \r\n\t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_whole(c.text), c.error) << c.name;
  }
}

TEST(JsonReader, NestingLimitAppliesToWholeValuesOnly) {
  // 127 nested lists read and 128 fail, at the column of the 128th '['.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(read_whole(deep_ok), "");
  EXPECT_EQ(read_whole(too_deep), "recursion limit exceeded at line 1 column 128");
  // Skipping reads without the native stack, so any depth that the text holds is fine.
  const std::string very_deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(skip_whole(very_deep), "");
  // With 200000 open braces, the first opens an object and the second, at column 2, is not a
  // string key.
  EXPECT_EQ(skip_whole(std::string(200000, '{')), "key must be a string at line 1 column 2");
}

// Skipping keeps the reader's positions, though some texts differ: '[1,]' is 'expected value' here
// where read_whole gives 'trailing comma', both at column 4.
TEST(JsonReader, SkippingChecksSyntax) {
  const SyntaxCase cases[] = {
      {"nested", R"({"a":[1,{"b":null}],"c":"\ud800"})", ""},
      {"extra_comma", "[1,]", "expected value at line 1 column 4"},
      {"missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"open", "[{\"a\":1}", "EOF while parsing a list at line 1 column 8"},
      {"bad_number", "[1.]", "invalid number at line 1 column 4"},
      {"bad_key", "{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_whole(c.text), c.error) << c.name;
  }
}

TEST(JsonReader, ValuesAreDecoded) {
  Reader r(R"({"s":"a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00","n":[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,2.5]})");
  auto v = r.read_value();
  ASSERT_TRUE(v) << v.error().message();
  const auto& members = std::get<Value::Object>(v->data);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(std::get<std::string>(members[0].value.data), "a\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
  const auto& numbers = std::get<Value::Array>(members[1].value.data);
  ASSERT_EQ(numbers.size(), 6u);
  // Integers stay integers while they fit: 18446744073709551615 and -9223372036854775808 are the
  // u64 maximum and the i64 minimum, one past the u64 maximum becomes floating point, and -0 is
  // floating point -0.0.
  EXPECT_EQ(describe(numbers[0]), "integer `0`");
  EXPECT_EQ(describe(numbers[1]), "floating point `-0.0`");
  EXPECT_EQ(describe(numbers[2]), "integer `18446744073709551615`");
  EXPECT_EQ(describe(numbers[3]), "floating point `1.8446744073709552e19`");
  EXPECT_EQ(describe(numbers[4]), "integer `-9223372036854775808`");
  EXPECT_EQ(describe(numbers[5]), "floating point `2.5`");
}

TEST(JsonReader, DescribesWhatItFound) {
  struct Case {
    const char* name;
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {"null", Value{nullptr}, "null"},
      {"true", Value{true}, "boolean `true`"},
      {"string", Value{std::string("a\"b\n\x01")}, "string \"a\\\"b\\n\\u{1}\""},
      {"sequence", Value{Value::Array{}}, "sequence"},
      {"map", Value{Value::Object{}}, "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text) << c.name;
}

TEST(JsonReader, FloatsPrintInTheirShortestForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {1.5, "1.5"},          {-2.0, "-2.0"},          {0.0, "0.0"},
      {1e15, "1000000000000000.0"},              {1e16, "1e16"},          {1.25e20, "1.25e20"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"},  {0.000001, "1e-6"},      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
  };
  // Plain decimals cover 1e-5 up to 1e15 in these rows, whole values keeping '.0'; 1e16 and 1e-6
  // switch to an exponent with no '+' and no padding.
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(JsonReader, StandardMessages) {
  const std::string_view one[] = {"jsonl"};
  const std::string_view two[] = {"allow", "deny"};
  const std::string_view three[] = {"a", "b", "c"};
  // One choice is named alone, two are joined with 'or', three or more follow 'one of'.
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `jsonl`");
  EXPECT_EQ(unknown_variant("Deny", two), "unknown variant `Deny`, expected `allow` or `deny`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(invalid_length(3, "4 elements in sequence"), "invalid length 3, expected 4 elements in sequence");
  EXPECT_EQ(missing_field("cwd"), "missing field `cwd`");
  EXPECT_EQ(duplicate_field("type"), "duplicate field `type`");
}

// A decoder in miniature: a struct {"name": string, "count": u32} with a duplicate check, to pin where the
// reader reports errors that a decoder raises.
std::string decode_pair(std::string_view text) {
  Reader r(text);
  // begin_object's argument is the expected text used in the invalid type message when the value
  // is not an object.
  if (auto s = r.begin_object("struct Pair"); !s) return s.error().message();
  bool have_name = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error().message();
    // next_key yields an empty optional at the closing brace, which ends the loop; the outer
    // result carries any syntax error.
    if (!*key) break;
    if (**key == "name") {
      // container_error puts a decoder's own message at the reader's position; a duplicate is
      // reported just after the repeated key, column 20 in the duplicate row.
      if (have_name) return r.container_error(duplicate_field("name"), '}').message();
      have_name = true;
      if (auto s = r.read_string("a string"); !s) return s.error().message();
    } else if (**key == "count") {
      if (auto n = r.read_u32(); !n) return n.error().message();
    } else {
      // Unknown members must still be skipped so the next key can be read.
      if (auto s = r.skip_value(); !s) return s.error().message();
    }
  }
  // Checked only after all members, so the missing row reports at the closing brace, column 11.
  if (!have_name) return r.container_error(missing_field("name"), '}').message();
  if (auto s = r.end_object(); !s) return s.error().message();
  if (auto s = r.end(); !s) return s.error().message();
  return "";
}

// Type errors on a scalar point at its last character, such as null at column 4 or 4294967296
// ending at 19; on a container they point just before its opening bracket, so ' [1]' gives column
// 1 and the {} after count gives 9.
TEST(JsonReader, DecoderErrorsArePlacedWhereTheyAreNoticed) {
  const SyntaxCase cases[] = {
      {"ok", R"({"name":"a","count":7,"other":[{}]})", ""},
      {"not_object", "null", "invalid type: null, expected struct Pair at line 1 column 4"},
      {"array_found", " [1]", "invalid type: sequence, expected struct Pair at line 1 column 1"},
      {"string_found", R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct Pair at line 1 column 6"},
      {"duplicate", R"({"name":"a", "name" :"b"})", "duplicate field `name` at line 1 column 20"},
      {"missing", R"({"count":1} )", "missing field `name` at line 1 column 11"},
      {"wrong_type", R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"u32_too_big", R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"u32_negative", R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"u32_float", R"({"count":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
      {"u32_map", R"({"count":{}})", "invalid type: map, expected u32 at line 1 column 9"},
      {"colon_missing", R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {"bad_value", R"({"name":})", "expected value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_pair(c.text), c.error) << c.name;
  }
}

// What a decoder that must see every member before deciding (a tagged document) relies on: members in
// document order with repeats kept, scalars read by type, and one depth limit counted from the outermost level.
TEST(JsonReader, MembersReadWholeKeepOrderAndRepeats) {
  // The repeated key b is handed out twice, in place, not merged.
  Reader r(R"({"b":true,"a":null,"b":"x","deep":[[1]]})");
  ASSERT_TRUE(r.begin_object("map"));
  std::vector<std::string> keys;
  for (;;) {
    auto key = r.next_key();
    ASSERT_TRUE(key) << key.error().message();
    if (!*key) break;
    keys.push_back(**key);
    ASSERT_TRUE(r.read_value());
  }
  ASSERT_TRUE(r.end_object());
  ASSERT_TRUE(r.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "deep"}));

  // The enclosing object counts as one level, so 126 arrays inside it make 127 and pass, while 127
  // make 128 and fail at column 132: five characters of {"a": plus 127 brackets.
  auto member_at_depth = [](int levels) {
    const std::string text = "{\"a\":" + std::string(static_cast<std::size_t>(levels), '[') +
                             std::string(static_cast<std::size_t>(levels), ']') + "}";
    Reader deep(text);
    EXPECT_TRUE(deep.begin_object("map"));
    EXPECT_TRUE(deep.next_key());
    auto v = deep.read_value();
    return v ? std::string() : v.error().message();
  };
  EXPECT_EQ(member_at_depth(126), "");
  EXPECT_EQ(member_at_depth(127), "recursion limit exceeded at line 1 column 132");

  Reader scalars(R"([null,"p",false])");
  ASSERT_TRUE(scalars.begin_array("a sequence"));
  // Each element is announced by has_next_element before it is read.
  ASSERT_TRUE(*scalars.has_next_element());
  // read_optional_string takes null as absent, while read_string refuses false and names its type
  // and position.
  EXPECT_EQ(*scalars.read_optional_string("a string"), std::optional<std::string>());
  ASSERT_TRUE(*scalars.has_next_element());
  EXPECT_EQ(*scalars.read_optional_string("a string"), std::optional<std::string>("p"));
  ASSERT_TRUE(*scalars.has_next_element());
  auto wrong = scalars.read_string("a string");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: boolean `false`, expected a string at line 1 column 15");
}

TEST(JsonWriter, WritesCompactEscapedJson) {
  Writer w;
  w.begin_object();
  w.key("s");
  w.string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9");
  w.key("n");
  w.number(std::uint64_t{65535});
  w.key("a");
  w.begin_array();
  w.string("x");
  w.null();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("o");
  w.begin_object();
  w.end_object();
  w.end_object();
  // The text is compact, with no spaces after ':' or ','.
  EXPECT_EQ(w.text(),
            "{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\xa9\",\"n\":65535,"
            "\"a\":[\"x\",null,[]],\"o\":{}}");
}

}  // namespace
}  // namespace common::json
