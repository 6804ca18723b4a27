#include "owner_lock.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file_ops.h"
#include "hex.h"
#include "os_error.h"
#include "os_path.h"
#include "temp_dir.h"

namespace pellum {
namespace {

constexpr std::string_view kLockSuffix = ".lock";
// A worker may still create a spill segment while an interrupted build removes its directory; the removal is
// tried again until nothing is left, for at most about a second.
constexpr int kInterruptRemovalAttempts = 50;
constexpr auto kInterruptRemovalPause = std::chrono::milliseconds(20);
// No descriptor; on Windows the value of INVALID_HANDLE_VALUE.
constexpr std::intptr_t kNoHandle = -1;

std::filesystem::path lock_path(const std::filesystem::path& dir) {
  std::filesystem::path out = dir;
  out += std::string(kLockSuffix);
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

void close_handle(std::intptr_t handle) {
  if (handle == kNoHandle) return;
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
  ::close(static_cast<int>(handle));
#endif
}

#ifndef _WIN32
// Whether the open file is still the one at `path`: a sweeper that took a free lock deletes its name.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat open_file;
  struct stat named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}
#endif

// A leftover's lock, held while the leftover is removed: kNoHandle when it had none.
struct HeldLeftover {
  std::intptr_t handle = kNoHandle;
};

// The lock of `dir` when no running process holds it (taken now, so no other sweeper removes the directory at
// the same time); nothing when it is held or cannot be looked at.
std::optional<HeldLeftover> take_leftover(const std::filesystem::path& dir) {
  const std::filesystem::path lock = lock_path(dir);
#ifdef _WIN32
  HANDLE handle = CreateFileW(lock.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return HeldLeftover{};
    return std::nullopt;  // held (a sharing violation), being deleted, or not ours to judge
  }
  return HeldLeftover{reinterpret_cast<std::intptr_t>(handle)};
#else
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return HeldLeftover{};
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return HeldLeftover{fd};
#endif
}

// Deletes the leftover's lock file (after its directory) and lets go of it.
void release_leftover(const std::filesystem::path& dir, HeldLeftover held) {
  if (held.handle == kNoHandle) return;
#ifndef _WIN32
  const std::filesystem::path lock = lock_path(dir);
  if (still_named(static_cast<int>(held.handle), lock)) ::unlink(lock.c_str());
#else
  (void)dir;  // opened to be deleted on close
#endif
  close_handle(held.handle);
}

// Whether the text is a commit id as commit_hex spells it: 40 hex digits, lower case.
bool is_hex40(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           const int value = common::hex_value(c);
           return value >= 0 && common::lower_hex_digit(static_cast<unsigned>(value)) == c;
         });
}

enum class Kind { kNone, kOwned, kStale };

// What a name in the cache directory is: a spill or staging directory (owned by a build, with a lock beside
// it), a stale index directory moved aside by a replacement (owned by nobody once the replacement is done,
// and then removed at once), or anything else.
Kind kind_of(std::string_view name) {
  if (name.starts_with(kSpillDirPrefix) && name.size() > kSpillDirPrefix.size()) return Kind::kOwned;
  if (name.size() > 40 && is_hex40(name.substr(0, 40))) {
    const std::string_view rest = name.substr(40);
    if (rest.starts_with(".staging.")) return Kind::kOwned;
    if (rest.starts_with(".stale.")) return Kind::kStale;
  }
  return Kind::kNone;
}

}  // namespace

common::Result<std::unique_ptr<OwnerLock>> OwnerLock::acquire(const std::filesystem::path& dir) {
  const std::filesystem::path lock = lock_path(dir);
#ifdef _WIN32
  HANDLE handle = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A lock being deleted denies access; only a name that is there counts as taken.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_SHARING_VIOLATION ||
        (error == ERROR_ACCESS_DENIED && path_exists(lock))) {
      return std::unique_ptr<OwnerLock>();
    }
    return common::fail(common::os_error_text(static_cast<int>(error)));
  }
  const auto native = reinterpret_cast<std::intptr_t>(handle);
#else
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unique_ptr<OwnerLock>();
    return common::fail(common::os_error_text(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // A sweeper took the fresh file for a leftover's and deletes it: the name is taken for now.
    if (error == EWOULDBLOCK) return std::unique_ptr<OwnerLock>();
    ::unlink(lock.c_str());
    return common::fail(common::os_error_text(error));
  }
  if (!still_named(fd, lock)) {
    ::close(fd);
    return std::unique_ptr<OwnerLock>();
  }
  const std::intptr_t native = fd;
#endif
  std::unique_ptr<OwnerLock> owner(new OwnerLock(dir, native));
  std::lock_guard guard(registry().mutex);
  registry().dirs.push_back(dir);
  return owner;
}

OwnerLock::~OwnerLock() {
  {
    std::lock_guard guard(registry().mutex);
    auto& dirs = registry().dirs;
    if (auto it = std::find(dirs.begin(), dirs.end(), dir_); it != dirs.end()) dirs.erase(it);
  }
#ifndef _WIN32
  // Deleted while still locked, so no sweeper can take the name for a leftover's in between.
  const std::filesystem::path lock = lock_path(dir_);
  if (still_named(static_cast<int>(handle_), lock)) ::unlink(lock.c_str());
#endif
  close_handle(handle_);
}

void remove_leftovers(const std::filesystem::path& cache_dir) {
  std::error_code ec;
  std::set<std::filesystem::path> owned;
  for (std::filesystem::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> name = common::path_text(it->path().filename());
    if (!name) continue;
    std::string_view base = *name;
    if (base.ends_with(kLockSuffix)) base.remove_suffix(kLockSuffix.size());
    switch (kind_of(base)) {
      case Kind::kOwned:
        owned.insert(cache_dir / common::os_path(base));
        break;
      case Kind::kStale:
        remove_tree(it->path());
        break;
      case Kind::kNone:
        break;
    }
  }
  for (const auto& dir : owned) {
    auto held = take_leftover(dir);
    if (!held) continue;
    remove_tree(dir);
    release_leftover(dir, *held);
  }
}

void remove_owned_directories() {
  std::lock_guard guard(registry().mutex);
  for (const auto& dir : registry().dirs) {
    for (int attempt = 0; attempt < kInterruptRemovalAttempts && path_exists(dir); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kInterruptRemovalPause);
      remove_tree(dir);
    }
#ifndef _WIN32
    // On Windows the lock file goes with the process's handles.
    ::unlink(lock_path(dir).c_str());
#endif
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
