// Starting a child process on Windows, once for both of the launcher's children (the command under its
// restricted token, the proxy): created suspended, inheriting only the handles named for it, put into a job
// that ends it when the job's last handle closes, and let run only then, so nothing it runs or starts escapes
// the job.
//
//   common::ProcessStart start{.command_line = line, .std_input = in, .std_output = out, .std_error = err,
//                              .inherited = {in, out, err}};
//   auto started = common::start_in_job(start);                 // the job, the process suspended, assigned
//   if (!started) return common::fail(std::move(started.error()));
//   if (auto ran = started->process.resume(); !ran) return ran;  // dropped unresumed, the process ends unrun
//
// Why so: a handle this program holds inheritable for a moment (a pipe another thread is setting up) must not
// reach a child started meanwhile, and no child may outlive the program that started it, even a killed one.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "win_handle.h"

namespace common {

// The error a start returns for a system call that failed, from the call's name ("CreateProcessW",
// "ResumeThread", ...) and the system's error code: each program words these its own way, and may keep a
// record of its own of them.
using FailedCall = std::function<Error(std::string_view call, std::uint32_t code)>;

// "{call} failed: {code}".
Error call_failed(std::string_view call, std::uint32_t code);

// What a new process is given.
struct ProcessStart {
  // The user it runs as (CreateProcessAsUserW), borrowed; none: this program's user (CreateProcessW).
  HANDLE token = nullptr;
  // The program's path; empty: the command line's first word names it, looked up as the system does.
  std::wstring application;
  std::wstring command_line;
  // "name=value" and a NUL for each variable, then one more NUL; empty: this program's environment.
  std::u16string environment;
  // Empty: this program's current directory, and its desktop.
  std::wstring directory;
  std::wstring desktop;
  HANDLE std_input = nullptr;
  HANDLE std_output = nullptr;
  HANDLE std_error = nullptr;
  // The only handles the process inherits, each made inheritable by the caller; repeats and console
  // pseudo-handles (which the console hands on by itself) are left out of the list. Where no list can be
  // given (an empty one, or a system without such lists) it inherits every inheritable handle, as it did
  // before the system had them.
  std::vector<HANDLE> inherited;
  FailedCall failed_call = call_failed;
};

// The created process. It is created suspended so that nothing of it runs before the caller lets it (into
// its job, say): until resume() succeeds, dropping the owner ends the process with exit code 1.
class SpawnedProcess {
 public:
  SpawnedProcess(UniqueHandle process, UniqueHandle thread, DWORD process_id, DWORD thread_id)
      : process_(std::move(process)), thread_(std::move(thread)), process_id_(process_id), thread_id_(thread_id) {}
  SpawnedProcess(SpawnedProcess&&) noexcept = default;
  SpawnedProcess& operator=(SpawnedProcess&&) noexcept;
  ~SpawnedProcess() { end_if_suspended(); }

  HANDLE process() const { return process_.get(); }
  HANDLE thread() const { return thread_.get(); }
  DWORD process_id() const { return process_id_; }
  DWORD thread_id() const { return thread_id_; }
  bool suspended() const { return suspended_; }

  // Lets the main thread run; "ResumeThread" fails as `failed_call` words it (the owner then ends the process).
  Status resume(const FailedCall& failed_call = call_failed);

 private:
  void end_if_suspended();

  UniqueHandle process_;
  UniqueHandle thread_;
  DWORD process_id_ = 0;
  DWORD thread_id_ = 0;
  bool suspended_ = true;
};

// Creates the process, suspended. Fails with the start's wording of "CreateProcessAsUserW" (with a token) or
// "CreateProcessW".
Result<SpawnedProcess> create_suspended_process(const ProcessStart& start);

// An unnamed job whose closing ends every process in it. Its handle is not inheritable, so no process in the
// job can keep the job alive. Fails with the wording of "CreateJobObjectW" or "SetInformationJobObject
// (ExtendedLimitInformation)".
Result<UniqueHandle> create_kill_on_close_job(const FailedCall& failed_call = call_failed);

// Fails with the wording of "AssignProcessToJobObject".
Status assign_process_to_job(HANDLE job, HANDLE process, const FailedCall& failed_call = call_failed);

// What the job holds beside kill-on-close, and whether a start may do without it.
struct JobSetup {
  // Further limits set on the new job; their failure is the job's.
  std::function<Status(HANDLE job)> more_limits;
  // A job that cannot be made fails the start (true), or leaves the process to run outside any job (false).
  bool required = true;
};

struct JobProcess {
  UniqueHandle job;        // none when it could not be made and was not required
  SpawnedProcess process;  // suspended until the caller resumes it
  Status in_job;           // why the process is in no job, when it is in none
};

// The job first, then the process suspended, then its assignment to the job; the caller resumes the process
// once whatever must come first is done. Fails with the job's error (a required one) or the process's; a
// failed assignment fails nothing, and `in_job` says why the process will run outside the job.
Result<JobProcess> start_in_job(const ProcessStart& start, const JobSetup& setup = {});

}  // namespace common

#endif  // _WIN32
