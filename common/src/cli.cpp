/*
 * Turns a declared Command and the arguments after the program name into either Matches or an Exit
 * that carries help or a usage error. parse picks a subcommand from the first argument, or answers
 * a help request, and hands the remaining arguments to parse_options. parse_options walks them
 * once, checks each value through check_value and fills in defaults at the end. Every usage error
 * goes through error_exit, and render_help builds help from the same declarations as the usage
 * line. The caller decides what to do with an Exit, usually by passing it to finish.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>

#include "utf8.h"

namespace common::cli {
namespace {

constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// How an option is named in messages: "--name <VALUE>" for an option that takes a value, "--name" for a flag.
std::string display_name(const Option& option) {
  std::string text = "--" + option.long_name;
  if (!option.value_name.empty()) text += " <" + option.value_name + ">";
  return text;
}

// A command with subcommands shows only the command slot, never options or arguments. [OPTIONS] is
// shown when some option is visible, and also when none are declared, since help always lists -h,
// --help. It is left out only when every declared option is hidden.
std::string usage_line(const Command& command, std::string_view path) {
  std::string line = "Usage: " + std::string(path);
  if (!command.subcommands.empty()) {
    line += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return line;
  }
  if (std::any_of(command.options.begin(), command.options.end(), [](const Option& o) { return !o.hidden; }) ||
      command.options.empty()) {
    line += " [OPTIONS]";
  }
  if (command.positional) line += " [" + command.positional->value_name + "]...";
  return line;
}

// Usage errors always exit with 2 on standard error. The message is followed by the usage line of
// the command in which the error was found.
Exit error_exit(const Command& command, std::string_view path, std::string_view message) {
  std::string text = "error: " + std::string(message) + "\n\n" + usage_line(command, path) +
                     "\n\nFor more information, try '--help'.\n";
  return Exit{.code = 2, .text = std::move(text), .to_stdout = false};
}

// Aligns the right column two spaces past the widest left cell: with lefts "a" and "abc", "a" gets
// four spaces of padding and "abc" two. A row with empty right text gets no padding, so its line
// has no trailing spaces.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (!right.empty()) out += std::string(width - left.size() + 2, ' ') + right;
    out += '\n';
  }
}

// Joins the help text, the default and the possible values with single spaces. There is no leading
// space when the option has no help of its own.
std::string option_help(const Option& option) {
  std::string text = option.help;
  auto add = [&](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (option.default_value) add("[default: " + *option.default_value + "]");
  if (!option.possible_values.empty()) {
    std::string values;
    for (const auto& v : option.possible_values) values += (values.empty() ? "" : ", ") + v;
    add("[possible values: " + values + "]");
  }
  return text;
}

const Option* find_long(const Command& command, std::string_view name) {
  for (const auto& o : command.options) {
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

// An option with short_name 0 has no short form and is skipped, so a zero character never finds
// one.
const Option* find_short(const Command& command, char name) {
  for (const auto& o : command.options) {
    if (o.short_name != 0 && o.short_name == name) return &o;
  }
  return nullptr;
}

// Whether the argument after an option that takes a value is that value: anything but another option. A
// negative number is a value unless a digit names an option, so that "-M -5" is refused for its value rather
// than said to have none.
bool is_value(const Command& command, std::string_view arg) {
  // An empty argument, a lone "-" and anything not starting with '-' all count as values.
  if (arg.size() < 2 || arg[0] != '-') return true;
  return arg[1] >= '0' && arg[1] <= '9' && find_short(command, arg[1]) == nullptr;
}

// Checks a value against its option's rules; returns the usage error when it breaks one.
std::optional<std::string> check_value(const Option& option, std::string_view value) {
  // The checks run in this order and the first failure wins: text validity, an empty path, the
  // enumeration, then the option's own check. The option's own check therefore only sees values
  // that passed the enumeration.
  if (option.kind == ValueKind::kText && !is_valid_utf8(value)) {
    return std::string("invalid UTF-8 was detected in one or more arguments");
  }
  if (option.kind == ValueKind::kOsPath && value.empty()) {
    return "a value is required for '" + display_name(option) + "' but none was supplied";
  }
  // The OS kinds may carry invalid UTF-8, so messages show the value lossily while the comparisons
  // below use the raw bytes.
  const std::string shown = utf8_lossy(value);
  if (!option.possible_values.empty() &&
      std::find(option.possible_values.begin(), option.possible_values.end(), value) ==
          option.possible_values.end()) {
    std::string values;
    for (const auto& v : option.possible_values) values += (values.empty() ? "" : ", ") + v;
    return "invalid value '" + shown + "' for '" + display_name(option) + "'\n  [possible values: " + values + "]";
  }
  if (option.check) {
    if (auto problem = option.check(value)) {
      return "invalid value '" + shown + "' for '" + display_name(option) + "': " + *problem;
    }
  }
  return std::nullopt;
}

// Reads the arguments left to right in one pass and stops at the first error or help request, so
// arguments after it are never examined.
Outcome parse_options(const Command& command, std::string_view path, std::span<const std::string> args) {
  Matches matches;
  std::set<std::string, std::less<>> seen;
  bool only_positionals = false;

  auto take = [&](const Option& option, std::string_view value) -> std::optional<Exit> {
    // Only options that take values are tracked here; a repeated flag just lands in the flag set
    // again and is accepted.
    if (!seen.insert(option.long_name).second) {
      return error_exit(command, path, "the argument '" + display_name(option) + "' cannot be used multiple times");
    }
    if (auto problem = check_value(option, value)) return error_exit(command, path, *problem);
    matches.values[option.long_name] = std::string(value);
    return std::nullopt;
  };
  auto add_positional = [&](const std::string& arg) -> std::optional<Exit> {
    if (!command.positional) {
      return error_exit(command, path, "unexpected argument '" + utf8_lossy(arg) + "' found");
    }
    if (!is_valid_utf8(arg)) {
      return error_exit(command, path, "invalid UTF-8 was detected in one or more arguments");
    }
    matches.positionals.push_back(arg);
    if (command.positional->trailing) only_positionals = true;
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<Exit> problem;
    // Once "--" or a trailing positional has been read, everything is positional, so a later
    // "--help" is a value, not a help request. An empty argument and "-" are positionals too.
    if (only_positionals || arg == "-" || !arg.starts_with('-')) {
      problem = add_positional(arg);
    } else if (arg == "--") {
      only_positionals = true;
      continue;
    } else if (arg == "--help" || arg == "-h") {
      return Exit{.code = 0, .text = render_help(command, path), .to_stdout = true};
    } else {
      // "--name", "--name=value", "-x", "-xvalue" or "-x=value".
      const bool is_long = arg.starts_with("--");
      // For "--out=a=b" the name is "out" and the value "a=b", cut at the first '='. A short
      // option takes the rest of the argument: "-ofile" and "-o=file" both give "file", and "-o="
      // gives an empty value.
      std::string_view body = std::string_view(arg).substr(is_long ? 2 : 1);
      std::optional<std::string_view> attached;
      const Option* option = nullptr;
      if (is_long) {
        const auto eq = body.find('=');
        if (eq != std::string_view::npos) {
          attached = body.substr(eq + 1);
          body = body.substr(0, eq);
        }
        option = find_long(command, body);
      } else {
        option = find_short(command, body[0]);
        if (body.size() > 1) {
          attached = body.substr(body[1] == '=' ? 2 : 1);
        }
      }
      if (option == nullptr) {
        return error_exit(command, path, "unexpected argument '" + utf8_lossy(arg) + "' found");
      }
      // Short flags cannot be bundled: "-vq" with a flag -v is refused as an unexpected value "q".
      if (option->value_name.empty()) {
        if (attached) {
          return error_exit(command, path, "unexpected value '" + utf8_lossy(*attached) + "' for '" +
                                               display_name(*option) + "' found; no more were expected");
        }
        matches.flags.insert(option->long_name);
        continue;
      }
      if (attached) {
        problem = take(*option, *attached);
      } else if (i + 1 < args.size() && is_value(command, args[i + 1])) {
        problem = take(*option, args[++i]);
      } else {
        problem = error_exit(command, path, "a value is required for '" + display_name(*option) + "' but none was supplied");
      }
    }
    if (problem) return *problem;
  }

  // Defaults are filled in after the loop, so a given value always wins. Defaults also skip both
  // the repeat check and check_value.
  for (const auto& option : command.options) {
    if (option.default_value && !matches.values.contains(option.long_name)) {
      matches.values[option.long_name] = *option.default_value;
    }
  }
  return matches;
}

}  // namespace

// Returns a copy of the value, defaults included, or nothing when the option was neither given nor
// defaulted.
std::optional<std::string> Matches::value(std::string_view long_name) const {
  auto it = values.find(long_name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string render_help(const Command& command, std::string_view path) {
  std::string out;
  if (!command.about.empty()) out += command.about + "\n\n";
  out += usage_line(command, path) + "\n";

  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : command.subcommands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", std::string(kHelpSubcommandAbout));
    out += "\nCommands:\n";
    append_table(out, rows);
  }
  if (command.positional) {
    out += "\nArguments:\n";
    append_table(out, {{"[" + command.positional->value_name + "]...", command.positional->help}});
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : command.options) {
    if (option.hidden) continue;
    // Options without a short form get four spaces in place of "-x, " so that their long names
    // line up.
    std::string left = option.short_name != 0 ? std::string("-") + option.short_name + ", " : std::string("    ");
    rows.emplace_back(left + display_name(option), option_help(option));
  }
  // Help is always listed last, even when every declared option is hidden.
  rows.emplace_back("-h, --help", "Print help");
  out += "\nOptions:\n";
  append_table(out, rows);
  return out;
}

// When the command has subcommands, its own options are never parsed. Only the first argument is
// examined here, and the rest go to the chosen subcommand.
Outcome parse(const Command& command, std::span<const std::string> args) {
  if (command.subcommands.empty()) return parse_options(command, command.name, args);

  if (args.empty()) {
    // With a required subcommand and nothing given, the user most likely wants to see what there is.
    if (command.subcommand_required) return Exit{.code = 2, .text = render_help(command, command.name), .to_stdout = false};
    // With an optional subcommand and no arguments, the result is empty Matches whose subcommand
    // is empty.
    return Matches{};
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") {
    return Exit{.code = 0, .text = render_help(command, command.name), .to_stdout = true};
  }
  if (first == "help") {
    // "help NAME" shows the subcommand's help under the path "tool NAME", and any arguments after
    // NAME are ignored.
    if (args.size() == 1) return Exit{.code = 0, .text = render_help(command, command.name), .to_stdout = true};
    for (const auto& sub : command.subcommands) {
      if (sub.name == args[1]) {
        return Exit{.code = 0, .text = render_help(sub, command.name + " " + sub.name), .to_stdout = true};
      }
    }
    return error_exit(command, command.name, "unrecognized subcommand '" + utf8_lossy(args[1]) + "'");
  }
  for (const auto& sub : command.subcommands) {
    if (sub.name == first) {
      auto outcome = parse_options(sub, command.name + " " + sub.name, args.subspan(1));
      // Only successful Matches are stamped with the subcommand name; a help or error Exit passes
      // through unchanged.
      if (auto* matches = std::get_if<Matches>(&outcome)) matches->subcommand = sub.name;
      return outcome;
    }
  }
  // A lone "-" is not taken as an option and falls through to the unrecognized subcommand message.
  if (first.starts_with('-') && first.size() > 1) {
    return error_exit(command, command.name, "unexpected argument '" + utf8_lossy(first) + "' found");
  }
  return error_exit(command, command.name, "unrecognized subcommand '" + utf8_lossy(first) + "'");
}

int finish(const Exit& exit) {
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  // Flushes so the text is written out before the caller exits with the returned code.
  std::fflush(stream);
  return exit.code;
}

}  // namespace common::cli
