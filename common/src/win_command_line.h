// A Windows program receives one command line and splits it into arguments itself: these write the line so that
// the child's parser (the C runtime's, CommandLineToArgvW) reads back exactly the arguments given, and check it
// against the limit of the system, on every host, so the Linux tests and the Windows programs agree.
//
//   std::string line = common::build_command_line(args);           // "prog \"a b\" \"\""
//   if (auto fits = common::check_command_line_length(line); !fits) return common::fail(std::move(fits.error()));
//
// Why here: both programs' process starts write command lines, and two copies of the quoting rule would decide
// a corner case (a trailing backslash, a no-break space) two ways sooner or later.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace common {

// One argument as the child's command-line parser reads it back: unchanged unless it is empty or holds a
// double quote or Unicode white space; then quoted, with the backslashes before a quote (and before the closing
// quote) doubled and the quote itself escaped.
std::string quote_argument(std::string_view arg);

// The arguments quoted and joined with single spaces (UTF-8); an empty list gives an empty line.
std::string build_command_line(std::span<const std::string> args);

// CreateProcess takes at most 32,767 UTF-16 units of command line, its terminating NUL included; a longer one
// is refused or, on some systems, cut short without a word, so the command would run with arguments missing.
inline constexpr std::size_t kCommandLineLimit = 32767;

// The command line's length in UTF-16 units with its terminating NUL.
std::size_t command_line_units(std::string_view command_line);

// Fails, when the line does not fit, with "Command line too long: {n} UTF-16 units with its terminating NUL,
// more than the Windows limit of 32767".
Status check_command_line_length(std::string_view command_line);

}  // namespace common
