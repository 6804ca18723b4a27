/*
 * Table-driven tests of the command-line parser against one grammar built by tool(): a required
 * subcommand, options of each value kind, a possible-values list, a check, a flag, a hidden option
 * and a trailing positional. Each Case feeds arguments to parse and expects either Matches or an
 * Exit with a given code, stream and text start. The other tests read values, positionals and help
 * text from single outcomes.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace common::cli {
namespace {

// A fresh grammar for each parse call. dir takes a path and has a default, name takes OS text, and
// Name reuses the letter of name in upper case with no kind set; it is the option the tests expect
// to refuse invalid UTF-8.
Command tool() {
  return Command{
      .name = "tool",
      .about = "A tool",
      .subcommands = {Command{
          .name = "run",
          .about = "Run it",
          .options =
              {
                  Option{.long_name = "dir", .short_name = 'd', .value_name = "DIR", .help = "Directory",
                         .kind = ValueKind::kOsPath, .default_value = "."},
                  Option{.long_name = "name", .short_name = 'n', .value_name = "NAME", .kind = ValueKind::kOsText},
                  Option{.long_name = "Name", .short_name = 'N', .value_name = "OTHER"},
                  Option{.long_name = "mode", .value_name = "MODE", .possible_values = {"fast", "slow"}},
                  Option{.long_name = "count", .value_name = "N",
                         .check = [](std::string_view v) -> std::optional<std::string> {
                           // Only ASCII digits pass, so '-1' and '1.5' fail with this text as the
                           // error's reason; an empty value passes too.
                           if (v.find_first_not_of("0123456789") != std::string_view::npos) return "invalid digit";
                           return std::nullopt;
                         }},
                  Option{.long_name = "quiet", .help = "Say less"},
                  Option{.long_name = "secret", .help = "Hidden", .hidden = true},
              },
          .positional = Positional{.value_name = "COMMAND", .help = "What to run"},
      }},
      .subcommand_required = true,
  };
}

// exit_code -1 means parse must yield Matches, otherwise an Exit with that code; to_stdout and
// error have defaults so parsed rows give just three fields.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int exit_code;          // -1: parsed
  bool to_stdout = false;
  const char* error = ""; // expected start of the first line of the error text
};

// Lets gtest print a failing parameter by its row name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CliCase : public testing::TestWithParam<Case> {};

TEST_P(CliCase, ExitsOrParses) {
  const Case& c = GetParam();
  auto outcome = parse(tool(), c.args);
  // When a parse was expected, the failing outcome's text is shown with the assertion.
  if (c.exit_code < 0) {
    ASSERT_TRUE(std::holds_alternative<Matches>(outcome)) << std::get<Exit>(outcome).text;
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Exit>(outcome));
  const Exit& exit = std::get<Exit>(outcome);
  EXPECT_EQ(exit.code, c.exit_code);
  EXPECT_EQ(exit.to_stdout, c.to_stdout);
  // Only a prefix is compared, so any text after the expected start may differ.
  EXPECT_TRUE(exit.text.starts_with(c.error)) << exit.text;
}

// Code 2 goes with stderr and code 0 with stdout: help asked for is a success, while no arguments
// print help as an error. '-d' after --name is an option and so no value, unlike '-1' and '-5'. An
// empty path counts as no value, while empty OS text is a value.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CliCase,
    testing::Values(Case{"NoArgumentsShowsHelpAsError", {}, 2, false, "A tool"},
                    Case{"HelpFlag", {"--help"}, 0, true, "A tool"},
                    Case{"HelpSubcommand", {"help", "run"}, 0, true, "Run it"},
                    Case{"SubcommandHelp", {"run", "-h"}, 0, true, "Run it"},
                    Case{"UnknownSubcommand", {"walk"}, 2, false, "error: unrecognized subcommand 'walk'"},
                    Case{"UnknownOption", {"run", "--nope"}, 2, false, "error: unexpected argument '--nope' found"},
                    Case{"Given twice",
                         {"run", "-n", "a", "--name=b"},
                         2,
                         false,
                         "error: the argument '--name <NAME>' cannot be used multiple times"},
                    Case{"MissingValue",
                         {"run", "--name"},
                         2,
                         false,
                         "error: a value is required for '--name <NAME>' but none was supplied"},
                    Case{"DashValueIsNoValue",
                         {"run", "--name", "-d", "x"},
                         2,
                         false,
                         "error: a value is required for '--name <NAME>' but none was supplied"},
                    // No option is named by a digit: a negative number is a value, refused for what it is.
                    Case{"NegativeNumberIsAValue",
                         {"run", "--count", "-1"},
                         2,
                         false,
                         "error: invalid value '-1' for '--count <N>': invalid digit"},
                    Case{"NegativeNumberIsTextToo", {"run", "-n", "-5"}, -1},
                    Case{"EmptyPathRejected",
                         {"run", "--dir="},
                         2,
                         false,
                         "error: a value is required for '--dir <DIR>' but none was supplied"},
                    Case{"EmptyTextAccepted", {"run", "--name="}, -1},
                    Case{"NotOnePossibleValue",
                         {"run", "--mode", "Fast"},
                         2,
                         false,
                         "error: invalid value 'Fast' for '--mode <MODE>'"},
                    Case{"CheckRejects",
                         {"run", "--count=1.5"},
                         2,
                         false,
                         "error: invalid value '1.5' for '--count <N>': invalid digit"},
                    Case{"ValueOnFlag",
                         {"run", "--quiet=yes"},
                         2,
                         false,
                         "error: unexpected value 'yes' for '--quiet' found; no more were expected"},
                    Case{"InvalidUtf8Text", {"run", "--Name", "\xff"}, 2, false, "error: invalid UTF-8"},
                    Case{"InvalidUtf8OsText", {"run", "--name", "\xff"}, -1}),
    [](const testing::TestParamInfo<Case>& info) {
      // gtest test names may hold only letters, digits and underscores, so the space in "Given
      // twice" is dropped.
      std::string name = info.param.name;
      std::erase(name, ' ');
      return name;
    });

// Each way of giving a value: -nfirst joins it to the short name, -N x follows it, --mode=slow
// uses '='. Options not given read as their default or nullopt, and a flag not given reads false.
TEST(CliTest, ValuesFormsAndDefaults) {
  auto outcome = parse(tool(), std::vector<std::string>{"run", "-nfirst", "-N", "x", "--mode=slow", "--quiet"});
  ASSERT_TRUE(std::holds_alternative<Matches>(outcome));
  const auto& m = std::get<Matches>(outcome);
  EXPECT_EQ(m.subcommand, "run");
  EXPECT_EQ(m.value("dir"), ".");  // default
  EXPECT_EQ(m.value("name"), "first");
  EXPECT_EQ(m.value("Name"), "x");  // short names are case-sensitive
  EXPECT_EQ(m.value("mode"), "slow");
  EXPECT_EQ(m.value("count"), std::nullopt);
  EXPECT_TRUE(m.flag("quiet"));
  EXPECT_FALSE(m.flag("secret"));
}

// '--' ends option parsing, and so does the first COMMAND value: every later token, --help and -n
// included, becomes a positional and sets no option.
TEST(CliTest, TrailingCommandTakesEverythingAfterItsFirstValue) {
  auto outcome = parse(tool(), std::vector<std::string>{"run", "--quiet", "--", "git", "--help", "-n", "x"});
  ASSERT_TRUE(std::holds_alternative<Matches>(outcome));
  EXPECT_EQ(std::get<Matches>(outcome).positionals, (std::vector<std::string>{"git", "--help", "-n", "x"}));

  outcome = parse(tool(), std::vector<std::string>{"run", "prog", "--name", "v"});
  ASSERT_TRUE(std::holds_alternative<Matches>(outcome));
  EXPECT_EQ(std::get<Matches>(outcome).positionals, (std::vector<std::string>{"prog", "--name", "v"}));
  EXPECT_EQ(std::get<Matches>(outcome).value("name"), std::nullopt);
}

// Help for run shows the usage line with the repeating optional positional, short and long forms
// with the value name, the default and the possible values, but never the hidden --secret.
TEST(CliTest, HelpListsVisibleOptionsWithDefaultsAndValues) {
  auto outcome = parse(tool(), std::vector<std::string>{"run", "--help"});
  const std::string& help = std::get<Exit>(outcome).text;
  EXPECT_NE(help.find("Usage: tool run [OPTIONS] [COMMAND]..."), std::string::npos);
  EXPECT_NE(help.find("-d, --dir <DIR>"), std::string::npos);
  EXPECT_NE(help.find("[default: .]"), std::string::npos);
  EXPECT_NE(help.find("[possible values: fast, slow]"), std::string::npos);
  EXPECT_EQ(help.find("--secret"), std::string::npos);
}

}  // namespace
}  // namespace common::cli
