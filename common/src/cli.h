// A command-line parser driven by declared options, shared by both programs.
//
//   common::cli::Command cmd{.name = "tool", .about = "Does things", .options = {{.long_name = "out", .value_name = "PATH"}}};
//   auto outcome = common::cli::parse(cmd, args);            // args without the program name
//   if (auto* exit = std::get_if<common::cli::Exit>(&outcome)) return common::cli::finish(*exit);
//
// Written here rather than taken from a library because both programs fix exit codes (2 for a usage error,
// 0 for help), value rules (non-empty paths, valid text, enumerations) and grammar (a trailing command whose
// values may begin with "-") that a general parser words or decides differently.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common::cli {

// Checks one value; returns a description of what is wrong, or nothing when the value is good.
using ValueCheck = std::function<std::optional<std::string>(std::string_view value)>;

enum class ValueKind {
  kText,     // must be valid UTF-8 (on Windows the argument arrives as UTF-16 and is carried as WTF-8)
  kOsPath,   // any non-empty operating-system string
  kOsText,   // any operating-system string, the empty one included
};

struct Option {
  std::string long_name;          // without the leading "--"
  char short_name = 0;            // 0: no short form
  std::string value_name;         // empty: a flag that takes no value
  std::string help;
  ValueKind kind = ValueKind::kText;
  std::optional<std::string> default_value;
  std::vector<std::string> possible_values;  // when set, the value must be one of these exactly
  ValueCheck check;
  bool hidden = false;
};

struct Positional {
  std::string value_name;
  std::string help;
  // Once the first value is read, every later argument is another value, also one that begins with "-".
  bool trailing = true;
};

struct Command {
  std::string name;
  std::string about;
  std::vector<Option> options;
  std::optional<Positional> positional;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
};

struct Matches {
  std::string subcommand;  // the chosen subcommand's name; empty when the command has none
  std::map<std::string, std::string, std::less<>> values;  // long name -> value (defaults included)
  std::set<std::string, std::less<>> flags;                // flags that were given
  std::vector<std::string> positionals;

  bool flag(std::string_view long_name) const { return flags.contains(long_name); }
  std::optional<std::string> value(std::string_view long_name) const;
};

// The parser's last word: help (exit 0, standard output) or a usage error (exit 2, standard error).
struct Exit {
  int code = 0;
  std::string text;
  bool to_stdout = false;
};

using Outcome = std::variant<Matches, Exit>;

Outcome parse(const Command& command, std::span<const std::string> args);

// The full help of a command; `path` names the command as the user typed it ("tool build").
std::string render_help(const Command& command, std::string_view path);

// Writes the exit's text to its stream and returns its code.
int finish(const Exit& exit);

}  // namespace common::cli
