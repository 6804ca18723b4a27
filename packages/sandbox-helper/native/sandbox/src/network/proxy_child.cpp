#include "network/proxy_child.h"

#include <cerrno>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "network/logging.h"
#include "network/proxy_error.h"
#include "os_error.h"
#include "os_process.h"
#include "unicode.h"
#include "utf8.h"

#ifdef _WIN32
#include <windows.h>

#include "win_command_line.h"
#include "win_handle.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace sandbox::network {
namespace {

// One buffered read of the child's standard output; the line is far shorter.
constexpr std::size_t kReadBufferSize = 8 * 1024;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

common::Error startup_error(std::string_view message) { return proxy_error(ProxyErrorKind::Startup, message); }

// The white-space separated pieces of `text` (Unicode White_Space), none empty.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto step = common::decode_utf8(text, pos);
    bool blank = step.valid && common::is_white_space(step.code_point);
    if (blank && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos += step.length;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Unsigned 16-bit decimal with an optional leading '+'; the first offending character decides the error.
common::Result<std::uint16_t> parse_port(std::string_view token) {
  constexpr std::string_view kInvalidDigit = "invalid digit found in string";
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return common::fail(std::string(kInvalidDigit));
  std::uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return common::fail(std::string(kInvalidDigit));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return common::fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// ---- Platform: the pipe's read end, process creation, ending -------------------------------------------

#ifdef _WIN32
using PipeEnd = HANDLE;
void close_pipe(PipeEnd end) { CloseHandle(end); }
// Bytes read, 0 at end of stream (a broken pipe included), or nothing on another error.
std::optional<std::size_t> read_pipe(PipeEnd end, char* buffer, std::size_t size) {
  DWORD n = 0;
  if (ReadFile(end, buffer, static_cast<DWORD>(size), &n, nullptr)) return n;
  DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return std::nullopt;
}
std::string last_error_text() { return common::os_error_text(static_cast<unsigned long>(GetLastError())); }
#else
using PipeEnd = int;
void close_pipe(PipeEnd end) { ::close(end); }
std::optional<std::size_t> read_pipe(PipeEnd end, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(end, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return 0;
    return std::nullopt;
  }
}
std::string last_error_text() { return common::os_error_text(errno); }
#endif

// The reader thread's body: the first line (with its line feed, if any) or the read's error text.
common::Result<std::string> read_proxy_stdout_line(PipeEnd end) {
  std::string line;
  std::string buffer(kReadBufferSize, '\0');
  for (;;) {
    auto n = read_pipe(end, buffer.data(), buffer.size());
    if (!n) return common::fail(last_error_text());
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    auto feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));  // what follows the first line is not read as handshake
      break;
    }
    line.append(chunk);
  }
  if (!common::is_valid_utf8(line)) return common::fail(std::string(kNotUtf8));
  return line;
}

struct LineResult {
  common::Result<std::string> line = std::string();
  bool timed_out = false;
};

// The reader owns the pipe end and closes it when it has read; the caller waits on a one-message channel
// until the deadline, never on the thread itself.
common::Result<LineResult> read_handshake_line_with_timeout(PipeEnd end, std::chrono::milliseconds timeout) {
  auto channel = std::make_shared<std::promise<common::Result<std::string>>>();
  auto received = channel->get_future();
  try {
    std::thread([end, channel] {
      auto line = read_proxy_stdout_line(end);
      close_pipe(end);
      channel->set_value(std::move(line));
    }).detach();
  } catch (const std::system_error& e) {
    close_pipe(end);
    return common::fail(startup_error(std::string("cannot start the handshake reader: ") + e.what()));
  }
  // std::future measures wait_for on the steady clock: a change of the wall clock cannot stretch the wait.
  if (received.wait_for(timeout) != std::future_status::ready) return LineResult{std::string(), true};
  try {
    return LineResult{received.get(), false};
  } catch (const std::future_error&) {
    return LineResult{std::string(), true};  // the reader died without a result
  }
}

std::string environment_marker() {
  return std::string(kLauncherPidVariable) + "=" + std::to_string(common::current_process_id());
}

bool debug_requested() {
  std::string name(kProxyDebugVariable);
#ifdef _WIN32
  std::wstring wide = common::wtf8_to_wstring(name);
  // An empty value reports a size of 1; only an absent variable reports 0 with this error.
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableW(wide.c_str(), nullptr, 0) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
#else
  return std::getenv(name.c_str()) != nullptr;
#endif
}

}  // namespace

// ---- ChildProcess -----------------------------------------------------------------------------------------

#ifdef _WIN32
// A terminated process is normally gone within milliseconds; the bound only keeps a child stuck in the
// system from holding the launcher.
constexpr DWORD kEndWaitMilliseconds = 5000;

struct ChildProcess::Native {
  common::UniqueHandle process;
  common::UniqueHandle thread;
  // Kills the child when the last handle closes, which happens at the latest when the launcher dies.
  common::UniqueHandle job;
  DWORD pid = 0;
  bool ended = false;

  void end() {
    if (ended || !process) return;
    ended = true;
    if (TerminateProcess(process.get(), 1)) {
      // Termination completes asynchronously; the child's listening ports are released only once it has
      // gone, and whoever ends the proxy relies on them being closed afterwards.
      WaitForSingleObject(process.get(), kEndWaitMilliseconds);
    }
    // A refusal means it has exited already, or it cannot be ended from here: either way nothing is left
    // to do but let go of it.
    thread.reset();
    process.reset();
    job.reset();
  }
};
#else
struct ChildProcess::Native {
  pid_t pid = -1;
  bool ended = false;

  void end() {
    if (ended || pid <= 0) return;
    ended = true;
    ::kill(pid, SIGKILL);
    // Reaped at once, so no zombie stays behind; SIGKILL cannot be caught, so this does not wait long.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};
#endif

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    native_ = std::move(other.native_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::terminate() {
  if (native_) native_->end();
}

std::uint32_t ChildProcess::pid() const { return native_ ? static_cast<std::uint32_t>(native_->pid) : 0; }

// ---- Parsing ---------------------------------------------------------------------------------------------

common::Result<ProxyPorts> parse_proxy_handshake(std::string_view line) {
  std::string_view trimmed = common::trim_white_space(line);
  if (trimmed.size() >= 3 && trimmed.starts_with("OK ")) {
    auto tokens = split_white_space(common::trim_white_space(trimmed.substr(3)));
    if (!tokens.empty()) {
      ProxyPorts ports;
      auto http = parse_port(tokens[0]);
      if (!http) return common::fail(startup_error(http.error().message()));
      ports.http_port = *http;
      if (tokens.size() > 1) {
        auto socks = parse_port(tokens[1]);
        if (!socks) return common::fail(startup_error(socks.error().message()));
        ports.socks_port = *socks;
      }
      return ports;
    }
  }
  if (trimmed.size() >= 4 && trimmed.starts_with("ERR ")) {
    return common::fail(startup_error(sanitize_label(trimmed.substr(4))));
  }
  return common::fail(startup_error("proxy startup handshake failed"));
}

// ---- Start -----------------------------------------------------------------------------------------------

namespace {

struct Started {
  ChildProcess process;
  PipeEnd output;
};

#ifdef _WIN32
common::Result<Started> spawn_child(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return common::fail(startup_error(last_error_text()));
  common::UniqueHandle read_end(read_raw);
  common::UniqueHandle write_end(write_raw);
  // The launcher's end must not reach the child, or the child would hold its own pipe open.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  common::UniqueHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                           OPEN_EXISTING, 0, nullptr));
  if (!null_in) return common::fail(startup_error(last_error_text()));
  common::UniqueHandle error_out;
  if (debug_requested()) {
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (common::UniqueHandle::is_valid(own) &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      error_out.reset(copy);
    }
  }
  if (!error_out) {
    error_out.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr));
    if (!error_out) return common::fail(startup_error(last_error_text()));
  }

  // Only these three handles are inherited, whatever else the launcher holds inheritable.
  HANDLE inherited[3] = {null_in.get(), write_end.get(), error_out.get()};
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_storage(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  bool have_list = InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) &&
                   UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                             sizeof(inherited), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = error_out.get();
  DWORD flags = CREATE_SUSPENDED;
  if (have_list) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // The child learns its launcher through its environment; the launcher's own environment is not changed.
  std::wstring block;
  {
    wchar_t* env = GetEnvironmentStringsW();
    std::wstring marker_name = common::wtf8_to_wstring(std::string(kLauncherPidVariable) + "=");
    for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      if (entry.starts_with(marker_name)) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    if (env) FreeEnvironmentStringsW(env);
    block.append(common::wtf8_to_wstring(environment_marker()));
    block.push_back(L'\0');
    block.push_back(L'\0');
  }

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command_line = common::wtf8_to_wstring(common::build_command_line(argv));
  std::wstring application = common::wtf8_to_wstring(program);
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                flags | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup.StartupInfo,
                                &info);
  DWORD create_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attributes);
  if (!created) return common::fail(startup_error(common::os_error_text(static_cast<unsigned long>(create_error))));

  auto native = std::make_unique<ChildProcess::Native>();
  native->process.reset(info.hProcess);
  native->thread.reset(info.hThread);
  native->pid = info.dwProcessId;

  // A job that kills on close: the proxy child must not outlive the launcher, even when the launcher is
  // killed. Without it (a job that cannot be made) the launcher still ends the child on every exit path.
  common::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)) &&
        AssignProcessToJobObject(job.get(), info.hProcess)) {
      native->job = std::move(job);
    }
  }
  ChildProcess process(std::move(native));
  // Our copies of the child's ends close now, so a child that dies silently is seen as end of stream.
  write_end.reset();
  null_in.reset();
  error_out.reset();

  if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    std::string text = last_error_text();
    process.terminate();
    return common::fail(startup_error(text));
  }
  return Started{std::move(process), read_end.release()};
}
#else
common::Result<Started> spawn_child(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(startup_error(last_error_text()));
  // Close-on-exec on both ends: only the dup2 onto standard output reaches the child.
  int read_end = fds[0];
  int write_end = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end, 1);
  if (!debug_requested()) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> env_storage;
  std::string marker_prefix = std::string(kLauncherPidVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with(marker_prefix)) env_storage.emplace_back(*e);
  }
  env_storage.push_back(environment_marker());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_storage{program};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end closes now, so a child that dies silently is seen as end of stream at once.
  ::close(write_end);
  if (rc != 0) {
    ::close(read_end);
    return common::fail(startup_error(common::os_error_text(rc)));
  }
  auto native = std::make_unique<ChildProcess::Native>();
  native->pid = pid;
  return Started{ChildProcess(std::move(native)), read_end};
}
#endif

}  // namespace

common::Result<ProxyChild> start_proxy_child_process(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout) {
  auto started = spawn_child(program, args);
  if (!started) return common::fail(std::move(started.error()));
  ChildProcess process = std::move(started->process);
  // From here on every failure ends the child: `process` is dropped with the error.
  auto waited = read_handshake_line_with_timeout(started->output, timeout);
  if (!waited) return common::fail(std::move(waited.error()));
  if (waited->timed_out) return common::fail(startup_error("proxy startup timeout"));
  if (!waited->line) return common::fail(startup_error(waited->line.error().message()));
  auto ports = parse_proxy_handshake(*waited->line);
  if (!ports) return common::fail(std::move(ports.error()));
  return ProxyChild(std::move(process), *ports);
}

common::Result<std::string> current_executable_path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return common::fail(proxy_error(ProxyErrorKind::Io, last_error_text()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return common::utf16_to_wtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#else
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return common::fail(proxy_error(ProxyErrorKind::Io, last_error_text()));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
#endif
}

common::Result<ProxyChild> start_proxy_child(std::string_view policy_json) {
  auto self = current_executable_path();
  if (!self) return common::fail(std::move(self.error()));
  return start_proxy_child_process(*self, {"--run-proxy", "--policy-json", std::string(policy_json)});
}

common::Result<ProxyChild> start_proxy_child_from_policy_file(const std::string& path) {
  auto self = current_executable_path();
  if (!self) return common::fail(std::move(self.error()));
  return start_proxy_child_process(*self, {"--run-proxy", "--policy", path});
}

void bind_to_launcher_lifetime() {
#ifndef _WIN32
  const char* marker = std::getenv(std::string(kLauncherPidVariable).c_str());
  if (!marker) return;
  char* end = nullptr;
  long launcher = std::strtol(marker, &end, 10);
  if (end == marker || *end != '\0' || launcher <= 0) return;
  // The signal follows the parent; a parent gone before this line ran is caught by the check after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(launcher)) std::_Exit(1);
#endif
}

}  // namespace sandbox::network
