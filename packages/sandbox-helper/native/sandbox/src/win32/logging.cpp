#include "win32/logging.h"

#include <ostream>

#include "hex.h"
#include "win32/path_rules.h"

namespace sandbox {

std::string truncate_command(std::span<const std::string> args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(args[i]);
  }
  if (joined.size() <= kMaxLoggedCommandBytes) return joined;
  size_t cut = kMaxLoggedCommandBytes;
  // Back off while the first byte left out continues the character that the kept bytes began.
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
  joined.resize(cut);
  return joined;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
      continue;
    }
    out += "\\x";
    out.push_back(common::upper_hex_digit(byte >> 4));
    out.push_back(common::upper_hex_digit(byte));
  }
  return out;
}

void append_command_log(std::string_view line, const std::string& state_dir, Host& host) {
  auto dir = host.fs.metadata(state_dir, /*follow_links=*/true);
  if (!dir || !dir->is_directory) return;
  // The line carries the command's arguments and paths the command may have named: a line feed among them
  // would begin a line of its own ("SUCCESS: ..."), and a carriage return would hide what precedes it. Line
  // and line feed go out in one append, so lines of concurrent launches never interleave.
  std::string record = escape_control_characters(line);
  record.push_back('\n');
  (void)host.fs.append_file(join_path(state_dir, kCommandLogName), record);
}

void log_command_success(std::span<const std::string> args, const std::string& state_dir, Host& host) {
  append_command_log("SUCCESS: " + truncate_command(args), state_dir, host);
}

void log_command_failure(std::span<const std::string> args, std::string_view detail, const std::string& state_dir,
                         Host& host) {
  append_command_log("FAILURE: " + truncate_command(args) + " (" + std::string(detail) + ")", state_dir, host);
}

void debug_log(std::string_view message, const std::string& state_dir, Host& host) {
  // Read at every call from the launcher's own environment, never from the command's.
  auto flag = host.env.get("SBX_DEBUG");
  if (!flag || *flag != "1") return;
  append_command_log("DEBUG: " + std::string(message), state_dir, host);
  host.err << message << '\n';
  host.err.flush();
}

}  // namespace sandbox
