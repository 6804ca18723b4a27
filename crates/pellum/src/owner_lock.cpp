#include "owner_lock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scarce_resources.h"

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

// Where an owned directory stands, for an interrupt's removal.
enum class Stage {
  kOwned,    // this process's, removed when it is interrupted
  kMoving,   // being renamed into place: the removal waits until the rename is over
  kMoved,    // renamed into place: no longer this process's to remove
  kRemoved,  // removed by an interrupt: never renamed anywhere afterwards
};

struct Entry {
  std::filesystem::path dir;
  Stage stage = Stage::kOwned;
};

// The directories of this process's owner locks, removed when the process is interrupted.
struct Registry {
  std::mutex mutex;
  std::condition_variable moved;  // a rename into place has ended
  std::vector<Entry> entries;

  // Called with the mutex held.
  Entry* find(const std::filesystem::path& dir) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.dir == dir; });
    return it == entries.end() ? nullptr : &*it;
  }
  bool moving() const {
    return std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.stage == Stage::kMoving; });
  }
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
  registry().entries.push_back(Entry{dir});
  return owner;
}

// The lock file goes with lock_, after the registration: deleted while still locked, then let go.
OwnerLock::~OwnerLock() {
  std::lock_guard guard(registry().mutex);
  auto& entries = registry().entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.dir == dir_; });
  if (it != entries.end()) entries.erase(it);
}

common::Status OwnerLock::move_into_place(const std::filesystem::path& to) {
  Registry& r = registry();
  {
    std::lock_guard guard(r.mutex);
    Entry* entry = r.find(dir_);
    if (entry != nullptr && entry->stage == Stage::kRemoved) {
      return common::fail("the directory was removed when the build was told to stop");
    }
    if (entry != nullptr) entry->stage = Stage::kMoving;
  }
  auto moved = common::rename_replacing(dir_, to);
  {
    std::lock_guard guard(r.mutex);
    if (Entry* entry = r.find(dir_)) entry->stage = moved ? Stage::kMoved : Stage::kOwned;
  }
  r.moved.notify_all();
  return moved;
}

common::LockFile lock_if_ownerless(const std::filesystem::path& dir) {
  return common::LockFile::lock_existing(lock_path(dir));
}

void remove_owned_directories(const std::function<void()>& waiting_for_a_move) {
  Registry& r = registry();
  std::unique_lock guard(r.mutex);
  // A directory being renamed into place is waited for: removed while the rename moved it, it landed in place
  // holding only what the removal had not reached yet (metadata.json alone). Once moved it is the finished
  // index, no longer this process's to remove.
  if (r.moving()) {
    if (waiting_for_a_move) waiting_for_a_move();
    r.moved.wait(guard, [&] { return !r.moving(); });
  }
  for (Entry& entry : r.entries) {
    if (entry.stage != Stage::kMoved) {
      for (int attempt = 0; attempt < kInterruptRemovalAttempts && common::path_exists(entry.dir); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kInterruptRemovalPause);
        common::remove_tree(entry.dir);
      }
      entry.stage = Stage::kRemoved;
    }
    // The lock's name would outlive the process on POSIX. On Windows this process holds the file unshared, so
    // the removal is refused there and the name goes with the process's handles instead.
    (void)common::remove_file(lock_path(entry.dir));
  }
}

#ifdef _WIN32

namespace {
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: try { remove_owned_directories();
      } catch (...) {
        // Out of memory on the way out: the next build removes what is left.
      }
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
  try {
    start_thread<std::thread>("the thread that cleans up when the build is told to stop", [set] {
      int signal = 0;
      while (sigwait(&set, &signal) != 0) {
      }
      try {
        remove_owned_directories();
      } catch (...) {
        // Out of memory on the way out: the next build removes what is left.
      }
      // End as the signal would have, so the parent sees what stopped the build.
      std::signal(signal, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(signal);
      _exit(128 + signal);
    }).detach();
  } catch (const ThreadStartFailed&) {
    // With no thread to take them, the signals end the process as they would have; what it leaves behind the
    // next build removes.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

#endif

}  // namespace pellum
