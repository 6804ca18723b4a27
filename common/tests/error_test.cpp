/*
 * Checks that wrapping an error in context keeps the whole chain, innermost last, shows only the
 * outermost as message, and joins the chain with ': ' in text().
 */
#include "error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit");
  return c - '0';
}

Result<int> parse_pair(const char* s) {
  auto first = parse_digit(s[0]);
  if (!first) return fail(std::move(first.error()).context("first digit"));
  return *first * 10;
}

TEST(ErrorTest, ContextWrapsAndOutermostIsShown) {
  auto r = parse_pair("x1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "first digit");
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"first digit", "not a digit"}));
  EXPECT_EQ(r.error().text(), "first digit: not a digit");
  EXPECT_EQ(parse_digit('x').error().text(), "not a digit");
  // On success only the first digit counts: '4' becomes 4 * 10 = 40.
  EXPECT_EQ(*parse_pair("42"), 40);
}

}  // namespace
}  // namespace common
