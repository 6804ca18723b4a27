#include "win_process.h"

#ifdef _WIN32

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace common {
namespace {

// The handles for the system's list: each once, none that is no handle, and no console pseudo-handle (its low
// two bits set): older systems hand those on through the console and refuse them in a list.
std::vector<HANDLE> handle_list_entries(const std::vector<HANDLE>& handles) {
  std::vector<HANDLE> entries;
  for (HANDLE handle : handles) {
    if (!UniqueHandle::is_valid(handle)) continue;
    if ((reinterpret_cast<std::uintptr_t>(handle) & 3) == 3 && GetFileType(handle) == FILE_TYPE_CHAR) continue;
    if (std::find(entries.begin(), entries.end(), handle) == entries.end()) entries.push_back(handle);
  }
  return entries;
}

// A thread attribute list holding one handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), deleted with its owner.
// get() is null when the list is empty or the system cannot make one.
class InheritedHandleList {
 public:
  explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, /*dwAttributeCount=*/1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, /*dwAttributeCount=*/1, 0, &size)) return;
    initialized_ = list;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  ~InheritedHandleList() {
    if (initialized_ == nullptr) return;
    LastErrorPreserver keep;
    DeleteProcThreadAttributeList(initialized_);
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this until it is deleted
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST initialized_ = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

const wchar_t* or_null(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

Error call_failed(std::string_view call, std::uint32_t code) {
  return Error(std::string(call) + " failed: " + std::to_string(code));
}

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
  LastErrorPreserver keep;
  // The process never ran a single instruction of its own; ending it here keeps a failed start from leaving a
  // suspended process behind. Exit code 1, as for any other start that did not happen.
  TerminateProcess(process_.get(), 1);
  WaitForSingleObject(process_.get(), INFINITE);
  suspended_ = false;
}

Status SpawnedProcess::resume(const FailedCall& failed_call) {
  if (!suspended_) return {};
  if (ResumeThread(thread_.get()) == static_cast<DWORD>(-1)) return fail(failed_call("ResumeThread", GetLastError()));
  suspended_ = false;
  return {};
}

Result<SpawnedProcess> create_suspended_process(const ProcessStart& start) {
  InheritedHandleList inherited(handle_list_entries(start.inherited));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = start.std_input;
  startup.StartupInfo.hStdOutput = start.std_output;
  startup.StartupInfo.hStdError = start.std_error;
  std::wstring desktop = start.desktop;  // the system takes it writable
  if (!desktop.empty()) startup.StartupInfo.lpDesktop = desktop.data();
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (inherited.get() != nullptr) {
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.lpAttributeList = inherited.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring command_line = start.command_line;  // the system may write into it
  void* environment = start.environment.empty() ? nullptr : const_cast<char16_t*>(start.environment.c_str());

  PROCESS_INFORMATION info{};
  const wchar_t* application = or_null(start.application);
  const wchar_t* directory = or_null(start.directory);
  const bool as_user = start.token != nullptr;
  const BOOL created = as_user ? CreateProcessAsUserW(start.token, application, command_line.data(), nullptr, nullptr,
                                                      /*bInheritHandles=*/TRUE, flags, environment, directory,
                                                      &startup.StartupInfo, &info)
                               : CreateProcessW(application, command_line.data(), nullptr, nullptr,
                                                /*bInheritHandles=*/TRUE, flags, environment, directory,
                                                &startup.StartupInfo, &info);
  if (!created) return fail(start.failed_call(as_user ? "CreateProcessAsUserW" : "CreateProcessW", GetLastError()));
  return SpawnedProcess(UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId, info.dwThreadId);
}

Result<UniqueHandle> create_kill_on_close_job(const FailedCall& failed_call) {
  // No security attributes: the handle is not inheritable.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(failed_call("CreateJobObjectW", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  static_assert(sizeof(limits) == 144);
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return fail(failed_call("SetInformationJobObject (ExtendedLimitInformation)", GetLastError()));
  }
  return job;
}

Status assign_process_to_job(HANDLE job, HANDLE process, const FailedCall& failed_call) {
  if (!AssignProcessToJobObject(job, process)) return fail(failed_call("AssignProcessToJobObject", GetLastError()));
  return {};
}

Result<JobProcess> start_in_job(const ProcessStart& start, const JobSetup& setup) {
  Result<UniqueHandle> job = create_kill_on_close_job(start.failed_call);
  if (job && setup.more_limits) {
    if (auto limited = setup.more_limits(job->get()); !limited) job = fail(std::move(limited.error()));
  }
  if (!job && setup.required) return fail(std::move(job.error()));
  auto process = create_suspended_process(start);
  if (!process) return fail(std::move(process.error()));
  if (!job) {
    return JobProcess{.job = UniqueHandle(), .process = std::move(*process), .in_job = fail(std::move(job.error()))};
  }
  Status in_job = assign_process_to_job(job->get(), process->process(), start.failed_call);
  return JobProcess{.job = std::move(*job), .process = std::move(*process), .in_job = std::move(in_job)};
}

}  // namespace common

#endif  // _WIN32
