// Starting the sandboxed command under the restricted token inside its job object, and its exit code. The
// process and job calls themselves are common's (win_process.h); what is the launcher's own is here: the
// environment block, the desktop, the job's UI limits and the debug lines.
//
//   auto started = sandbox::start_in_job(token, command, cwd, child_env, state_dir);   // job, then process
//   if (!started) return common::fail(std::move(started.error()));
//   auto code = sandbox::wait_for_exit_code(started->process.process());              // all 32 bits, signed
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "win32/env.h"

#ifdef _WIN32
#include <windows.h>

#include "win_handle.h"
#include "win_process.h"
#endif

namespace sandbox {

// ---- Portable decisions ------------------------------------------------------------------------------------

// The UTF-16 environment block for CREATE_UNICODE_ENVIRONMENT: "name=value" NUL per variable in env_name_less
// order, then one more NUL. Names and values pass unchanged (WTF-8 keeps unpaired surrogates).
std::u16string build_environment_block(const ChildEnv& env);

// The start-up flags the child is given: STARTF_USESTDHANDLES only.
inline constexpr std::uint32_t kStartupFlags = 0x100;
// The desktop the child is put on: the interactive one of the launcher's window station.
inline constexpr std::u16string_view kChildDesktop = u"Winsta0\\Default";

// The debug line written when the process cannot be created.
std::string create_process_failure_line(std::uint32_t code, std::string_view code_text, std::string_view cwd,
                                        std::string_view command_line, std::size_t env_units);

// ---- Win32 -------------------------------------------------------------------------------------------------
#ifdef _WIN32

// Creates the command's process under `token` (borrowed), suspended, inheriting the launcher's standard handles
// and nothing else. Errors: that of common::check_command_line_length (before anything is done), "GetStdHandle
// failed: {n}", "SetHandleInformation failed: {n}", "CreateProcessAsUserW failed: {n}" (after a debug line with
// the details).
common::Result<common::SpawnedProcess> spawn_sandboxed_process(HANDLE token, std::span<const std::string> args,
                                                               const std::string& cwd, const ChildEnv& env,
                                                               const std::string& state_dir);

// An unnamed job whose closing ends its processes, with the UI restrictions and the network rate control (the
// latter best effort: a debug line when refused). Errors: "CreateJobObjectW failed: {n}",
// "SetInformationJobObject (ExtendedLimitInformation) failed: {n}",
// "SetInformationJobObject (BasicUIRestrictions) failed: {n}".
common::Result<common::UniqueHandle> create_job_object(const std::string& state_dir);

// Waits without a time limit; the 32-bit status comes back bit for bit. Errors: "WaitForSingleObject failed:
// {n}", "GetExitCodeProcess failed: {n}". Closes nothing.
common::Result<std::int32_t> wait_for_exit_code(HANDLE process);

// The job (as create_job_object makes it), then the process suspended (as spawn_sandboxed_process makes it),
// then the assignment, then the resume, so that neither the command nor anything it starts runs outside the
// job. A failed assignment is only a debug line ("Failed to assign process to job: {e} - continuing anyway");
// any other failure leaves no process behind.
common::Result<common::JobProcess> start_in_job(HANDLE token, std::span<const std::string> args, const std::string& cwd,
                                                const ChildEnv& env, const std::string& state_dir);

#endif  // _WIN32

}  // namespace sandbox
