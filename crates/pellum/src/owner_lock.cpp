#include "owner_lock.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace pellum {
namespace {

// A worker may still create a spill segment while an interrupted build removes its directory; the removal is
// tried again until nothing is left, for at most about a second.
constexpr int kInterruptRemovalAttempts = 50;
constexpr auto kInterruptRemovalPause = std::chrono::milliseconds(20);

std::filesystem::path lock_path(const std::filesystem::path& dir) {
  std::filesystem::path out = dir;
  out += std::string(kOwnerLockSuffix);
  return out;
}

// The directories of this process's owner locks, removed when the process is interrupted.
struct Registry {
  std::mutex mutex;
  std::vector<std::filesystem::path> dirs;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: an interrupt may come while static objects go
  return *r;
}

}  // namespace

common::Result<std::unique_ptr<OwnerLock>> OwnerLock::acquire(const std::filesystem::path& dir) {
  auto lock = common::LockFile::create(lock_path(dir));
  if (!lock) return common::fail(std::move(lock.error()));
  if (!lock->locked()) return std::unique_ptr<OwnerLock>();
  std::unique_ptr<OwnerLock> owner(new OwnerLock(dir, std::move(*lock)));
  std::lock_guard guard(registry().mutex);
  registry().dirs.push_back(dir);
  return owner;
}

// The lock file goes with lock_, after the registration: deleted while still locked, then let go.
OwnerLock::~OwnerLock() {
  std::lock_guard guard(registry().mutex);
  auto& dirs = registry().dirs;
  if (auto it = std::find(dirs.begin(), dirs.end(), dir_); it != dirs.end()) dirs.erase(it);
}

common::LockFile lock_if_ownerless(const std::filesystem::path& dir) {
  return common::LockFile::lock_existing(lock_path(dir));
}

void remove_owned_directories() {
  std::lock_guard guard(registry().mutex);
  for (const auto& dir : registry().dirs) {
    for (int attempt = 0; attempt < kInterruptRemovalAttempts && common::path_exists(dir); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kInterruptRemovalPause);
      common::remove_tree(dir);
    }
    // The lock's name would outlive the process on POSIX. On Windows this process holds the file unshared, so
    // the removal is refused there and the name goes with the process's handles instead.
    (void)common::remove_file(lock_path(dir));
  }
}

#ifdef _WIN32

namespace {
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      remove_owned_directories();
      ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    default:
      return FALSE;
  }
}
}  // namespace

void install_interrupt_cleanup() { SetConsoleCtrlHandler(on_console_event, TRUE); }

#else

void install_interrupt_cleanup() {
  // A signal the parent set to be ignored (nohup, a background job's SIGINT) stays ignored.
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, signal);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The removal allocates and walks directories, which a signal handler must not; a thread that waits for the
  // signals does it as ordinary code.
  std::thread([set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    remove_owned_directories();
    // End as the signal would have, so the parent sees what stopped the build.
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
  }).detach();
}

#endif

}  // namespace pellum
