// The proxy child on Windows: started through common's process start, inheriting its three standard handles
// and nothing else, in a job that ends it when the launcher goes.
#include <windows.h>

#include <optional>

#include "network/proxy_child.h"
#include "network/proxy_child_system.h"
#include "network/proxy_error.h"
#include "os_error.h"
#include "utf8.h"
#include "win_command_line.h"
#include "win_handle.h"
#include "win_process.h"

namespace sandbox::network {
namespace {

// A terminated process is normally gone within milliseconds; the bound only keeps a child stuck in the
// system from holding the launcher.
constexpr DWORD kEndWaitMilliseconds = 5000;

common::Error startup_error(std::string_view message) { return proxy_error(ProxyErrorKind::Startup, message); }

class WindowsChild final : public RunningChild {
 public:
  // `job` kills the child when its last handle closes, which happens at the latest when the launcher dies.
  WindowsChild(common::SpawnedProcess process, common::UniqueHandle job)
      : process_(std::move(process)), job_(std::move(job)), pid_(process_->process_id()) {}

  void end() override {
    if (ended_ || !process_) return;
    ended_ = true;
    if (TerminateProcess(process_->process(), 1)) {
      // Termination completes asynchronously; the child's listening ports are released only once it has
      // gone, and whoever ends the proxy relies on them being closed afterwards.
      WaitForSingleObject(process_->process(), kEndWaitMilliseconds);
    }
    // A refusal means it has exited already, or it cannot be ended from here: either way nothing is left
    // to do but let go of it.
    process_.reset();
    job_.reset();
  }
  std::uint32_t pid() const override { return pid_; }

 private:
  std::optional<common::SpawnedProcess> process_;
  common::UniqueHandle job_;
  DWORD pid_;
  bool ended_ = false;
};

class WindowsPipeReader final : public PipeReader {
 public:
  explicit WindowsPipeReader(common::UniqueHandle end) : end_(std::move(end)) {}

  common::Result<std::size_t> read(std::span<char> buffer) override {
    DWORD n = 0;
    if (ReadFile(end_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return n;
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return common::fail(common::os_error_text(error));
  }

 private:
  common::UniqueHandle end_;
};

bool debug_requested() {
  std::wstring name = common::wtf8_to_wstring(kProxyDebugVariable);
  // An empty value reports a size of 1; only an absent variable reports 0 with this error.
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableW(name.c_str(), nullptr, 0) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// The child's standard handles, inheritable, and the launcher's end of the output pipe, which is not.
struct ChildHandles {
  common::UniqueHandle input;
  common::UniqueHandle output;
  common::UniqueHandle error;
  common::UniqueHandle output_read;
};

common::Result<ChildHandles> child_handles() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ChildHandles handles;
  if (!CreatePipe(handles.output_read.receive(), handles.output.receive(), &inheritable, 0)) {
    return common::fail(startup_error(common::last_os_error_text()));
  }
  // The launcher's end must not reach the child, or the child would hold its own pipe open.
  SetHandleInformation(handles.output_read.get(), HANDLE_FLAG_INHERIT, 0);

  handles.input.reset(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!handles.input) return common::fail(startup_error(common::last_os_error_text()));
  if (debug_requested()) {
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (common::UniqueHandle::is_valid(own) &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      handles.error.reset(copy);
    }
  }
  if (!handles.error) {
    handles.error.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
    if (!handles.error) return common::fail(startup_error(common::last_os_error_text()));
  }
  return handles;
}

// "name=value" NUL each, then one more NUL.
std::u16string environment_block(const std::vector<std::string>& environment) {
  std::u16string block;
  for (const std::string& entry : environment) {
    block += common::wtf8_to_utf16(entry);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace

std::vector<std::string> launcher_environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) entries.push_back(common::utf16_to_wtf8(p));
  if (block) FreeEnvironmentStringsW(block);
  return entries;
}

common::Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment) {
  auto handles = child_handles();
  if (!handles) return common::fail(std::move(handles.error()));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const common::ProcessStart start{
      .application = common::wtf8_to_wstring(program),
      .command_line = common::wtf8_to_wstring(common::build_command_line(argv)),
      .environment = environment_block(environment),
      .std_input = handles->input.get(),
      .std_output = handles->output.get(),
      .std_error = handles->error.get(),
      // Only these three, whatever else the launcher holds inheritable.
      .inherited = {handles->input.get(), handles->output.get(), handles->error.get()},
      .failed_call =
          [](std::string_view, std::uint32_t code) {
            return startup_error(common::os_error_text(static_cast<unsigned long>(code)));
          },
  };
  // The proxy child must not outlive the launcher, even when the launcher is killed. Without a job (one that
  // cannot be made or joined) the launcher still ends the child on every exit path.
  auto started = common::start_in_job(start, {.required = false});
  if (!started) return common::fail(std::move(started.error()));
  // Our copies of the child's ends close now, so a child that dies silently is seen as end of stream.
  handles->input.reset();
  handles->output.reset();
  handles->error.reset();
  // A child that cannot be resumed is ended with `started`.
  if (auto resumed = started->process.resume(start.failed_call); !resumed)
    return common::fail(std::move(resumed.error()));
  common::UniqueHandle job = started->in_job ? std::move(started->job) : common::UniqueHandle();
  return SpawnedChild{std::make_unique<WindowsChild>(std::move(started->process), std::move(job)),
                      std::make_unique<WindowsPipeReader>(std::move(handles->output_read))};
}

common::Result<std::string> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return common::fail(proxy_error(ProxyErrorKind::Io, common::last_os_error_text()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return common::utf16_to_wtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The launcher's job object ties the child's life to the launcher's.
void bind_to_launcher_lifetime() {}

}  // namespace sandbox::network
