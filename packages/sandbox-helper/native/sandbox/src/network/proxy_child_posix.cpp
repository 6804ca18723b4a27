// The proxy child on POSIX: posix_spawn with a pipe for standard output, ended with SIGKILL and reaped.
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "network/proxy_child.h"
#include "network/proxy_child_system.h"
#include "network/proxy_error.h"
#include "os_error.h"

extern char** environ;

namespace sandbox::network {
namespace {

common::Error startup_error(std::string_view message) { return proxy_error(ProxyErrorKind::Startup, message); }

class PosixChild final : public RunningChild {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  void end() override {
    if (ended_ || pid_ <= 0) return;
    ended_ = true;
    ::kill(pid_, SIGKILL);
    // Reaped at once, so no zombie stays behind; SIGKILL cannot be caught, so this does not wait long.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
  bool ended_ = false;
};

class PosixPipeReader final : public PipeReader {
 public:
  explicit PosixPipeReader(int fd) : fd_(fd) {}
  ~PosixPipeReader() override { ::close(fd_); }
  PosixPipeReader(const PosixPipeReader&) = delete;
  PosixPipeReader& operator=(const PosixPipeReader&) = delete;

  common::Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EPIPE) return 0;
      return common::fail(common::last_os_error_text());
    }
  }

 private:
  int fd_;
};

// The C strings of `texts` and the null pointer that ends such a list; valid while `texts` is.
std::vector<char*> c_string_list(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// Standard input from /dev/null, standard output into the pipe, standard error the launcher's only when
// asked for.
class ChildFileActions {
 public:
  explicit ChildFileActions(int output) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, output, 1);
    if (std::getenv(std::string(kProxyDebugVariable).c_str()) == nullptr) {
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  ~ChildFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  ChildFileActions(const ChildFileActions&) = delete;
  ChildFileActions& operator=(const ChildFileActions&) = delete;

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::vector<std::string> launcher_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

common::Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(startup_error(common::last_os_error_text()));
  // Close-on-exec on both ends: only the dup2 onto standard output reaches the child.
  auto output = std::make_unique<PosixPipeReader>(fds[0]);
  const int write_end = fds[1];

  std::vector<std::string> env_storage = environment;
  std::vector<std::string> arg_storage{program};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> envp = c_string_list(env_storage);
  std::vector<char*> argv = c_string_list(arg_storage);

  pid_t pid = -1;
  int rc;
  {
    const ChildFileActions actions(write_end);
    rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  }
  // Our copy of the write end closes now, so a child that dies silently is seen as end of stream at once.
  ::close(write_end);
  if (rc != 0) return common::fail(startup_error(common::os_error_text(rc)));
  return SpawnedChild{std::make_unique<PosixChild>(pid), std::move(output)};
}

common::Result<std::string> current_executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return common::fail(proxy_error(ProxyErrorKind::Io, common::last_os_error_text()));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

void bind_to_launcher_lifetime() {
  const char* marker = std::getenv(std::string(kLauncherPidVariable).c_str());
  if (!marker) return;
  char* end = nullptr;
  long launcher = std::strtol(marker, &end, 10);
  if (end == marker || *end != '\0' || launcher <= 0) return;
  // The signal follows the parent; a parent gone before this line ran is caught by the check after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(launcher)) std::_Exit(1);
}

}  // namespace sandbox::network
