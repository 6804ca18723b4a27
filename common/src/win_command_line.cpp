/*
 * Turns UTF-8 arguments into one Windows command line. quote_argument leaves an argument as it is
 * unless it needs quoting, and build_command_line joins the quoted arguments with spaces.
 * check_command_line_length measures the result in UTF-16 units, through the WTF-8 conversion,
 * against kCommandLineLimit.
 */
#include "win_command_line.h"

#include "unicode.h"
#include "utf8.h"

namespace common {
namespace {

bool needs_quotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (std::size_t pos = 0; pos < arg.size();) {
    Utf8Step step = decode_utf8(arg, pos);
    // Only correctly decoded characters are tested; an ill-formed sequence is stepped over by its
    // maximal-subpart length and never forces quotes on its own.
    if (step.valid && (step.code_point == U'"' || is_white_space(step.code_point))) return true;
    pos += step.length;
  }
  return false;
}

}  // namespace

std::string quote_argument(std::string_view arg) {
  if (!needs_quotes(arg)) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  // Backslash and quote are single bytes that never occur inside a multi-byte UTF-8 sequence, so walking bytes
  // is walking characters here.
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Pending backslashes are doubled and one more escapes the quote, so a\"b becomes a\\\"b
      // inside the quotes.
      out.append(2 * backslashes + 1, '\\');
      out.push_back('"');
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string build_command_line(std::span<const std::string> args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += quote_argument(args[i]);
  }
  return line;
}

// The +1 counts the terminating NUL. A 4-byte character counts as two units.
std::size_t command_line_units(std::string_view command_line) { return wtf8_to_utf16(command_line).size() + 1; }

Status check_command_line_length(std::string_view command_line) {
  const std::size_t units = command_line_units(command_line);
  if (units <= kCommandLineLimit) return {};
  return fail("Command line too long: " + std::to_string(units) +
              " UTF-16 units with its terminating NUL, more than the Windows limit of " +
              std::to_string(kCommandLineLimit));
}

}  // namespace common
