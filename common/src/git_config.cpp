#include "git_config.h"

#include <algorithm>
#include <utility>

#include "unicode.h"

// The text is read line by line, as Git counts lines for its messages. A line holds, after optional white
// space, any number of section headers, then a comment, a key or nothing:
//   [section]   [section "subsection"]   [section.subsection]   key   key = value   # comment   ; comment
// A value may hold quoted parts, backslash escapes and a trailing comment, and goes on with the next line
// after a backslash at the end of a line. A '\r' is white space, so that a line ending "\r\n" reads like one
// ending "\n".
//
// Git reads every text alike but for a few corners, kept as the index builder has always read ".gitmodules":
// - unquoted white space inside a value is kept as written (Git writes one space for each); an empty quote
//   starts a value (k = ""  x keeps both spaces), and white space before an empty quote at the end is dropped;
// - a value that a backslash continues past the end of the text ends there, even in an open quote (Git
//   refuses it);
// - Git refuses a key that starts with a digit or '-', and the headers [a ], [a"b"] and ["b"];
// - an unclosed [a "b" is reported on its own line (Git names the line after it).

namespace common::git_config {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// ASCII only, whatever the C library's locale says.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The character a backslash escape in a value stands for; nothing for an escape Git does not know.
std::optional<char> unescape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'b': return '\b';
    case '\\': return '\\';
    case '"': return '"';
    default: return std::nullopt;
  }
}

// Where the reading stands: the rest of the current line, and the number of that line for the messages.
class Cursor {
 public:
  Cursor(std::string_view text, std::string_view source) : text_(text), source_(source) {}

  // Moves to the next line, false past the end. The part after the last '\n' is a line even when empty: a
  // value continued on the last line ends there.
  bool next_line() {
    if (next_ > text_.size()) return false;
    const std::size_t end = std::min(text_.find('\n', next_), text_.size());
    line_ = text_.substr(next_, end - next_);
    // Git reads "\r\n" as "\n" before anything else, so a backslash before it continues the value too.
    if (end < text_.size() && line_.ends_with('\r')) line_.remove_suffix(1);
    next_ = end + 1;
    ++number_;
    return true;
  }

  bool end_of_line() const { return line_.empty(); }
  bool next_is(char c) const { return !line_.empty() && line_.front() == c; }
  char peek() const { return line_.front(); }
  char take() {
    const char c = line_.front();
    line_.remove_prefix(1);
    return c;
  }
  void skip_space() {
    while (!line_.empty() && is_space(line_.front())) line_.remove_prefix(1);
  }
  std::size_t line_number() const { return number_; }

  tl::unexpected<Error> bad(std::string_view what) const {
    return fail("bad config line " + std::to_string(number_) + " in " + std::string(source_) + ": " +
                std::string(what));
  }

 private:
  std::string_view text_;
  std::string_view source_;
  std::size_t next_ = 0;  // where the line after the current one starts
  std::string_view line_;
  std::size_t number_ = 0;
};

struct Section {
  std::string name;
  std::optional<std::string> subsection;
};

// The quoted subsection of a header, from its opening quote through its closing one. Its case is kept, and a
// backslash takes the character after it as it is.
Result<std::string> quoted_subsection(Cursor& in) {
  in.take();
  std::string out;
  while (!in.end_of_line() && in.peek() != '"') {
    if (in.next_is('\\')) {
      in.take();
      if (in.end_of_line()) break;  // the quote is left open
    }
    out += in.take();
  }
  if (in.end_of_line()) return in.bad("unterminated section name");
  in.take();
  return out;
}

// "[section]", "[section \"subsection\"]" or the old "[section.subsection]", from the '[' through the ']'. The
// part before a quote is lower-cased, dots and all; Git cuts the whole name at its first dot, so that
// "[a.B \"C\"]" is section "a" with subsection "b.C".
Result<Section> section_header(Cursor& in) {
  in.take();
  std::string dotted;
  while (!in.end_of_line() && !in.next_is(']') && !in.next_is('"') && !is_space(in.peek())) {
    const char c = in.take();
    if (!is_key_char(c) && c != '.') return in.bad("malformed section header");
    dotted += c;
  }
  dotted = to_lower_ascii(dotted);
  in.skip_space();
  std::optional<std::string> quoted;
  if (in.next_is('"')) {
    auto subsection = quoted_subsection(in);
    if (!subsection) return fail(std::move(subsection.error()));
    quoted = std::move(*subsection);
  }
  if (!in.next_is(']') || (dotted.empty() && !quoted)) return in.bad("malformed section header");
  in.take();

  const std::size_t dot = dotted.find('.');
  if (dot == std::string::npos) return Section{std::move(dotted), std::move(quoted)};
  std::string subsection = dotted.substr(dot + 1);
  if (quoted) subsection += "." + *quoted;
  dotted.resize(dot);
  return Section{std::move(dotted), std::move(subsection)};
}

Result<std::string> key_name(Cursor& in) {
  std::string key;
  while (!in.end_of_line() && is_key_char(in.peek())) key += in.take();
  if (key.empty()) return in.bad("malformed key");
  return to_lower_ascii(key);
}

// A value, after its '='. White space outside quotes is dropped at either end and kept as written between
// parts; a quote toggles without being kept; outside quotes '#' or ';' starts a comment. A backslash at the end
// of a line goes on with the next line, inside quotes too.
Result<std::string> value(Cursor& in) {
  std::string out;
  std::string pending_space;  // unquoted white space, kept only when more of the value follows
  bool quoted = false;
  bool started = false;  // white space before the first part, or an empty quote, is dropped
  while (true) {
    if (in.end_of_line()) {
      if (quoted) return in.bad("unterminated quote");
      return out;
    }
    const char c = in.take();
    if (!quoted && (c == '#' || c == ';')) return out;
    if (c == '"') {
      quoted = !quoted;
      started = true;
      continue;
    }
    if (!quoted && is_space(c)) {
      if (started) pending_space += c;
      continue;
    }
    if (c == '\\' && in.end_of_line()) {
      // With no line left the value ends here, open quote and all.
      if (!in.next_line()) return out;
      continue;
    }
    char decoded = c;
    if (c == '\\') {
      auto escaped = unescape(in.take());
      if (!escaped) return in.bad("invalid escape");
      decoded = *escaped;
    }
    out += pending_space;
    pending_space.clear();
    out += decoded;
    started = true;
  }
}

}  // namespace

Result<std::vector<Entry>> parse(std::string_view text, std::string_view source) {
  // Editors on Windows (PowerShell 5's "-Encoding UTF8", older Notepad) start a file with a UTF-8 byte order
  // mark; Git skips it there, and only there, and refuses a part of one as it refuses any other stray byte.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<Entry> out;
  Section section;  // no name before the first header
  Cursor in(text, source);
  while (in.next_line()) {
    // As Git reads it, more may follow a header's closing bracket on the same line: another header or a key.
    in.skip_space();
    while (in.next_is('[')) {
      auto header = section_header(in);
      if (!header) return fail(std::move(header.error()));
      section = std::move(*header);
      in.skip_space();
    }
    if (in.end_of_line() || in.next_is('#') || in.next_is(';')) continue;

    Entry entry{.section = section.name, .subsection = section.subsection, .line = in.line_number()};
    auto key = key_name(in);
    if (!key) return fail(std::move(key.error()));
    entry.key = std::move(*key);
    in.skip_space();
    if (!in.end_of_line()) {
      if (!in.next_is('=')) return in.bad("malformed key");
      in.take();
      auto decoded = value(in);
      if (!decoded) return fail(std::move(decoded.error()));
      entry.value = std::move(*decoded);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace common::git_config
