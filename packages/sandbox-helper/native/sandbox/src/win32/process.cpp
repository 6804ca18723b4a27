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
  block.push_back(u'\0');
  return block;
}

std::string create_process_failure_line(std::uint32_t code, std::string_view code_text, std::string_view cwd,
                                        std::string_view command_line, std::size_t env_units) {
  return "CreateProcessAsUserW failed: " + std::to_string(code) + " (" + std::string(code_text) +
         ") | cwd=" + std::string(cwd) + " | cmd=" + std::string(command_line) +
         " | env_u16_len=" + std::to_string(env_units) + " | si_flags=" + std::to_string(kStartupFlags);
}

#ifdef _WIN32

namespace {

// "{call} failed: {n}" with the code read now, before anything else can replace it.
common::Error call_failed(std::string_view call) {
  DWORD code = GetLastError();
  return common::Error(std::string(call) + " failed: " + std::to_string(code));
}

// JOB_OBJECT_UILIMIT_READCLIPBOARD | WRITECLIPBOARD | SYSTEMPARAMETERS | DISPLAYSETTINGS | DESKTOP |
// EXITWINDOWS: the command may neither reach the user's clipboard and desktop nor reconfigure or log off the
// session. Handles and global atoms stay allowed, since console programs use them.
constexpr DWORD kUiRestrictions = 0xDE;
// The enable flag only: with the maximum-bandwidth flag left out, the rate itself is not enforced.
constexpr DWORD kNetRateControlEnable = 0x1;
constexpr JOBOBJECTINFOCLASS kNetRateControlInformationClass = static_cast<JOBOBJECTINFOCLASS>(32);

// JOBOBJECT_NET_RATE_CONTROL_INFORMATION, which older SDK headers lack.
struct NetRateControlInformation {
  DWORD64 max_bandwidth;
  DWORD control_flags;
  BYTE dscp_tag;
};
static_assert(sizeof(NetRateControlInformation) == 16);

}  // namespace

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  if (this != &other) {
    end_if_suspended();
    process_ = std::move(other.process_);
    thread_ = std::move(other.thread_);
    process_id_ = other.process_id_;
    thread_id_ = other.thread_id_;
    suspended_ = std::exchange(other.suspended_, false);
  }
  return *this;
}

void SpawnedProcess::end_if_suspended() {
  if (!suspended_ || !process_) return;
  common::LastErrorPreserver keep;
  // The command never ran a single instruction of its own; ending it here keeps a failed launch from leaving a
  // suspended process behind. Exit code 1, as for any other start that did not happen.
  TerminateProcess(process_.get(), 1);
  WaitForSingleObject(process_.get(), INFINITE);
  suspended_ = false;
}

common::Status SpawnedProcess::resume() {
  if (!suspended_) return {};
  if (ResumeThread(thread_.get()) == static_cast<DWORD>(-1)) return common::fail(call_failed("ResumeThread"));
  suspended_ = false;
  return {};
}

common::Result<SpawnedProcess> spawn_sandboxed_process(HANDLE token, std::span<const std::string> args,
                                                       const std::string& cwd, const ChildEnv& env,
                                                       const std::string& state_dir) {
  std::string command_line = common::build_command_line(args);
  if (auto fits = common::check_command_line_length(command_line); !fits) return common::fail(std::move(fits.error()));
  std::wstring command_line_w = common::wtf8_to_wstring(command_line);
  std::u16string block = build_environment_block(env);
  std::wstring cwd_w = common::wtf8_to_wstring(cwd);
  std::wstring desktop(kChildDesktop.begin(), kChildDesktop.end());

  // The command shares the launcher's console through its standard handles, so they must be inheritable.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return common::fail(call_failed("GetStdHandle"));
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return common::fail(call_failed("SetHandleInformation"));
    }
  }

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.lpDesktop = desktop.data();
  si.dwFlags = kStartupFlags;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  static_assert(sizeof(STARTUPINFOW) == 104);

  PROCESS_INFORMATION pi{};
  // Every handle this program opens is non-inheritable, so handle inheritance hands the command exactly the
  // three standard handles. Suspended: the caller puts the process into its job before any of it runs.
  BOOL created = CreateProcessAsUserW(token, nullptr, command_line_w.data(), nullptr, nullptr, /*bInherit=*/TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                                      const_cast<char16_t*>(block.c_str()), cwd_w.c_str(), &si, &pi);
  if (!created) {
    DWORD code = GetLastError();
    std::string text = win32_error_message(static_cast<std::int32_t>(code));
    debug_log(create_process_failure_line(code, text, cwd, command_line, block.size()), state_dir);
    return common::fail("CreateProcessAsUserW failed: " + std::to_string(code));
  }
  return SpawnedProcess(common::UniqueHandle(pi.hProcess), common::UniqueHandle(pi.hThread), pi.dwProcessId,
                        pi.dwThreadId);
}

common::Result<common::UniqueHandle> create_job_object(const std::string& state_dir) {
  // No security attributes: the job handle is not inheritable, so the command cannot keep its own job alive.
  common::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return common::fail(call_failed("CreateJobObjectW"));

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  static_assert(sizeof(limits) == 144);
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return common::fail(call_failed("SetInformationJobObject (ExtendedLimitInformation)"));
  }

  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ui.UIRestrictionsClass = kUiRestrictions;
  if (!SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof(ui))) {
    return common::fail(call_failed("SetInformationJobObject (BasicUIRestrictions)"));
  }

  NetRateControlInformation rate{.max_bandwidth = 1, .control_flags = kNetRateControlEnable, .dscp_tag = 0};
  if (!SetInformationJobObject(job.get(), kNetRateControlInformationClass, &rate, sizeof(rate))) {
    DWORD code = GetLastError();
    debug_log("SetInformationJobObject (NetRateControlInformation) failed: " + std::to_string(code) +
                  " - continuing anyway",
              state_dir);
  }
  return job;
}

common::Status assign_process_to_job(HANDLE job, HANDLE process) {
  if (!AssignProcessToJobObject(job, process)) return common::fail(call_failed("AssignProcessToJobObject"));
  return {};
}

common::Result<std::int32_t> wait_for_exit_code(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return common::fail(call_failed("WaitForSingleObject"));
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(process, &status)) return common::fail(call_failed("GetExitCodeProcess"));
  return static_cast<std::int32_t>(status);
}

common::Result<JobProcess> start_in_job(HANDLE token, std::span<const std::string> args, const std::string& cwd,
                                        const ChildEnv& env, const std::string& state_dir) {
  auto job = create_job_object(state_dir);
  if (!job) return common::fail(std::move(job.error()));
  auto process = spawn_sandboxed_process(token, args, cwd, env, state_dir);
  if (!process) return common::fail(std::move(process.error()));
  if (auto assigned = assign_process_to_job(job->get(), process->process()); !assigned) {
    debug_log("Failed to assign process to job: " + assigned.error().message() + " - continuing anyway",
              state_dir);
  }
  if (auto resumed = process->resume(); !resumed) return common::fail(std::move(resumed.error()));
  return JobProcess{.job = std::move(*job), .process = std::move(*process)};
}

#endif  // _WIN32

}  // namespace sandbox
