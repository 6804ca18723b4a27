// Marks a directory as in use by a running build, so that what an interrupted build leaves behind can be told
// from what a running one still writes into: the lock file "<dir>.lock" beside the directory, taken before the
// directory is made and given up after it is gone. The system releases the lock when the process ends, however
// it ends (killed, its console closed), so a later build finds it free or gone and removes the leftovers
// (cache_sweep.h).
//
//   auto lock = OwnerLock::acquire(dir);              // nothing when the name is taken: pick another one
//   ... create dir, use it, remove it ...               // Ctrl-C or SIGTERM meanwhile: dir is removed first
//   lock.reset();                                       // the lock file goes too
//
// A lock file rather than the process id in the name: process ids are reused, and a lock needs no guess about
// whether some other process with that id is the owner. The lock itself is common::LockFile.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "error.h"
#include "os_file.h"

namespace pellum {

// What follows a directory's name in the name of its lock file.
inline constexpr std::string_view kOwnerLockSuffix = ".lock";

class OwnerLock {
 public:
  // Creates and locks "<dir>.lock" and registers `dir` to be removed when the process is interrupted.
  // Nothing when a lock of that name exists already; an error when it cannot be created.
  static common::Result<std::unique_ptr<OwnerLock>> acquire(const std::filesystem::path& dir);

  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  // Forgets the registration, deletes the lock file and releases it. The directory must be gone already (or
  // renamed away): a directory without its lock is a leftover to the next build.
  ~OwnerLock();

  const std::filesystem::path& dir() const { return dir_; }

  // Renames the directory to `to` (rename_replacing), so that an interrupt never removes it half-way: the
  // removal waits while the rename runs, and leaves a directory moved into place alone. A directory that an
  // interrupt removed already is not renamed. The lock stays as it is.
  common::Status move_into_place(const std::filesystem::path& to);

 private:
  OwnerLock(std::filesystem::path dir, common::LockFile lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}

  std::filesystem::path dir_;
  common::LockFile lock_;
};

// The lock of `dir` when no running build owns it, taken now so that no other build removes the directory at
// the same time: kLocked then, kMissing when there is no lock file, kTaken when it is held or cannot be looked
// at. Dropped once the directory is gone, it deletes the lock file.
common::LockFile lock_if_ownerless(const std::filesystem::path& dir);

// Installs the handlers that remove every directory registered by an OwnerLock when the process is told to
// stop (SIGINT, SIGTERM and SIGHUP on Linux; Ctrl-C, Ctrl-Break and the console's closing on Windows), and then
// end the process as the signal would have. Call once, first thing in main, before any other thread starts: on
// Linux the signals are blocked in every thread and taken by a thread of their own.
void install_interrupt_cleanup();

// What the handlers do before the process ends: removes the registered directories and their lock files, once
// any directory being moved into place is there (OwnerLock::move_into_place). Visible for tests, which learn
// through `waiting_for_a_move` that it waits for such a move.
void remove_owned_directories(const std::function<void()>& waiting_for_a_move = nullptr);

}  // namespace pellum
