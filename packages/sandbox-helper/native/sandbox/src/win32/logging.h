// The command log: "sandbox_commands.log" in the state directory, one line per launched command and outcome,
// and DEBUG lines when SBX_DEBUG is "1". Writing it never fails a launch.
//
//   sandbox::append_command_log("START: " + sandbox::truncate_command(args), state_dir);
//   sandbox::debug_log("CreateProcessAsUserW failed: 5 ...", state_dir);
//   sandbox::log_command_failure(args, "exit code -1", state_dir);
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "win32/host.h"

namespace sandbox {

inline constexpr std::string_view kCommandLogName = "sandbox_commands.log";
// Keeps one log line readable while the command itself may be arbitrarily long.
inline constexpr size_t kMaxLoggedCommandBytes = 200;

// The arguments joined with single spaces (no quoting), cut to at most 200 bytes on a character boundary.
std::string truncate_command(std::span<const std::string> args);

// The text with each C0 control character and DEL written as "\xNN" (two upper-case hex digits), so that it
// stays on one line and shows what it held.
std::string escape_control_characters(std::string_view text);

// Appends the line, its control characters escaped, and a line feed to the log in one write; does nothing
// when the state directory is not a directory. Every failure is dropped.
void append_command_log(std::string_view line, const std::string& state_dir, Host& host = system_host());
void log_command_success(std::span<const std::string> args, const std::string& state_dir,
                         Host& host = system_host());
void log_command_failure(std::span<const std::string> args, std::string_view detail,
                         const std::string& state_dir, Host& host = system_host());
// When the launcher's own SBX_DEBUG is exactly "1": a "DEBUG: " line in the log and the bare message on
// standard error.
void debug_log(std::string_view message, const std::string& state_dir, Host& host = system_host());

}  // namespace sandbox
