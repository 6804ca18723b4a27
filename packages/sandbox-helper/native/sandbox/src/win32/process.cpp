/*
 * Builds what the sandboxed command's process is given and starts it. The environment block and
 * the failure line are portable. On Windows, sandboxed_start packs the command line, the
 * launcher's inheritable standard handles, the environment block, the desktop and a failure hook
 * into a common::ProcessStart. spawn_sandboxed_process creates that process suspended.
 * start_in_job instead hands it to common::start_in_job, with restrict_job as the job's extra
 * limits, and resumes it afterwards. The state directory is passed down only so debug lines can be
 * written.
 */
#include "win32/process.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "utf8.h"

#ifdef _WIN32
#include "win32/logging.h"
#include "win32/security.h"
#include "win_command_line.h"
#endif

namespace sandbox {

// stable_sort keeps entries that env_name_less ranks equal in the order env yields them, so the
// block is the same for the same env.
std::u16string build_environment_block(const ChildEnv& env) {
  std::vector<std::pair<std::string_view, std::string_view>> entries(env.begin(), env.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return env_name_less(a.first, b.first); });
  std::u16string block;
  for (const auto& [name, value] : entries) {
    block += common::wtf8_to_utf16(name);
    block.push_back(u'=');
    block += common::wtf8_to_utf16(value);
    block.push_back(u'\0');
  }
  // Each entry already ends in a NUL, and this one ends the block: {"A", "1"} gives "A=1\0\0".
  block.push_back(u'\0');
  return block;
}

// With code 2 this reads "CreateProcessAsUserW failed: 2 (text) | cwd=... | cmd=... |
// env_u16_len=... | si_flags=256", since kStartupFlags is 0x100.
std::string create_process_failure_line(std::uint32_t code, std::string_view code_text, std::string_view cwd,
                                        std::string_view command_line, std::size_t env_units) {
  return "CreateProcessAsUserW failed: " + std::to_string(code) + " (" + std::string(code_text) +
         ") | cwd=" + std::string(cwd) + " | cmd=" + std::string(command_line) +
         " | env_u16_len=" + std::to_string(env_units) + " | si_flags=" + std::to_string(kStartupFlags);
}

#ifdef _WIN32

namespace {

// "{call} failed: {n}" with the code read now, before anything else can replace it.
common::Error call_failed(std::string_view call) { return common::call_failed(call, GetLastError()); }

// JOB_OBJECT_UILIMIT_READCLIPBOARD | WRITECLIPBOARD | SYSTEMPARAMETERS | DISPLAYSETTINGS | DESKTOP |
// EXITWINDOWS: the command may neither reach the user's clipboard and desktop nor reconfigure or log off the
// session. Handles and global atoms stay allowed, since console programs use them.
constexpr DWORD kUiRestrictions = 0xDE;
// The enable flag only: with the maximum-bandwidth flag left out, the rate itself is not enforced.
constexpr DWORD kNetRateControlEnable = 0x1;
// Cast from a plain number for the same reason the struct below is declared here.
constexpr JOBOBJECTINFOCLASS kNetRateControlInformationClass = static_cast<JOBOBJECTINFOCLASS>(32);

// JOBOBJECT_NET_RATE_CONTROL_INFORMATION, which older SDK headers lack.
struct NetRateControlInformation {
  DWORD64 max_bandwidth;
  DWORD control_flags;
  BYTE dscp_tag;
};
// 8 bytes of DWORD64, 4 of DWORD and 1 of BYTE, padded to the 8-byte alignment, give 16. The size
// handed to SetInformationJobObject relies on this layout.
static_assert(sizeof(NetRateControlInformation) == 16);

// The command's limits beside kill-on-close.
common::Status restrict_job(HANDLE job, const std::string& state_dir) {
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ui.UIRestrictionsClass = kUiRestrictions;
  if (!SetInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof(ui))) {
    return common::fail(call_failed("SetInformationJobObject (BasicUIRestrictions)"));
  }

  // Only the enable flag is set, so the max_bandwidth of 1 is not applied as a rate.
  NetRateControlInformation rate{.max_bandwidth = 1, .control_flags = kNetRateControlEnable, .dscp_tag = 0};
  if (!SetInformationJobObject(job, kNetRateControlInformationClass, &rate, sizeof(rate))) {
    // Rate control is best effort: the code is logged, and the job keeps its UI limits and is
    // returned.
    DWORD code = GetLastError();
    debug_log(
        "SetInformationJobObject (NetRateControlInformation) failed: " + std::to_string(code) + " - continuing anyway",
        state_dir);
  }
  return {};
}

// What the command's process is given. Errors as spawn_sandboxed_process's, but for the creation's.
common::Result<common::ProcessStart> sandboxed_start(HANDLE token, std::span<const std::string> args,
                                                     const std::string& cwd, const ChildEnv& env,
                                                     const std::string& state_dir) {
  // Checked first, so a command line that is too long fails before any handle flag changes.
  std::string command_line = common::build_command_line(args);
  if (auto fits = common::check_command_line_length(command_line); !fits) return common::fail(std::move(fits.error()));

  // The command shares the launcher's console through its standard handles, so they must be inheritable.
  HANDLE standard[3] = {};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  // The inherit flag is set on the launcher's own handles and stays set even if a later step
  // fails.
  for (int i = 0; i < 3; ++i) {
    HANDLE h = GetStdHandle(which[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return common::fail(call_failed("GetStdHandle"));
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return common::fail(call_failed("SetHandleInformation"));
    }
    standard[i] = h;
  }

  // inherited lists the three standard handles and no others, so the child gets nothing else of
  // the launcher's.
  common::ProcessStart start{
      .token = token,
      .command_line = common::wtf8_to_wstring(command_line),
      .environment = build_environment_block(env),
      .directory = common::wtf8_to_wstring(cwd),
      .desktop = std::wstring(kChildDesktop.begin(), kChildDesktop.end()),
      .std_input = standard[0],
      .std_output = standard[1],
      .std_error = standard[2],
      .inherited = {standard[0], standard[1], standard[2]},
  };
  // Taken by value like the other captures: the hook is stored in start, which is returned and
  // outlives this frame.
  const std::size_t env_units = start.environment.size();
  start.failed_call = [command_line, cwd, env_units, state_dir](std::string_view call, std::uint32_t code) {
    // Only process creation gets the detailed debug line. Every call returns the same "{call}
    // failed: {n}" error.
    if (call == "CreateProcessAsUserW") {
      std::string text = win32_error_message(static_cast<std::int32_t>(code));
      debug_log(create_process_failure_line(code, text, cwd, command_line, env_units), state_dir);
    }
    return common::call_failed(call, code);
  };
  return start;
}

}  // namespace

common::Result<common::SpawnedProcess> spawn_sandboxed_process(HANDLE token, std::span<const std::string> args,
                                                               const std::string& cwd, const ChildEnv& env,
                                                               const std::string& state_dir) {
  auto start = sandboxed_start(token, args, cwd, env, state_dir);
  if (!start) return common::fail(std::move(start.error()));
  // No job here: the process is left suspended for the caller to place and resume.
  return common::create_suspended_process(*start);
}

common::Result<common::UniqueHandle> create_job_object(const std::string& state_dir) {
  auto job = common::create_kill_on_close_job();
  if (!job) return common::fail(std::move(job.error()));
  if (auto limited = restrict_job(job->get(), state_dir); !limited) return common::fail(std::move(limited.error()));
  return job;
}

common::Result<std::int32_t> wait_for_exit_code(HANDLE process) {
  // With INFINITE, a command that never exits blocks here. Any result but WAIT_OBJECT_0 becomes an
  // error.
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return common::fail(call_failed("WaitForSingleObject"));
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(process, &status)) return common::fail(call_failed("GetExitCodeProcess"));
  // Bit for bit: a status of 0xC0000005 comes back as -1073741819.
  return static_cast<std::int32_t>(status);
}

common::Result<common::JobProcess> start_in_job(HANDLE token, std::span<const std::string> args, const std::string& cwd,
                                                const ChildEnv& env, const std::string& state_dir) {
  auto start = sandboxed_start(token, args, cwd, env, state_dir);
  if (!start) return common::fail(std::move(start.error()));
  // The limits callback holds state_dir by reference, so it is valid only while this call runs.
  auto started = common::start_in_job(
      *start, {.more_limits = [&](HANDLE job) { return restrict_job(job, state_dir); }, .required = true});
  if (!started) return common::fail(std::move(started.error()));
  // A failed assignment does not stop the launch: the process is resumed outside the job, with
  // only a debug line.
  if (!started->in_job) {
    debug_log("Failed to assign process to job: " + started->in_job.error().message() + " - continuing anyway",
              state_dir);
  }
  // The resume comes after the assignment attempt, so a process placed in the job starts nothing
  // before the job's limits apply.
  if (auto resumed = started->process.resume(); !resumed) return common::fail(std::move(resumed.error()));
  return started;
}

#endif  // _WIN32

}  // namespace sandbox
