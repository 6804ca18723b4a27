// Marks a directory as in use by a running build, so that what an interrupted build leaves behind can be told
// from what a running one still writes into: the lock file "<dir>.lock" beside the directory, taken before the
// directory is made and given up after it is gone. The system releases the lock when the process ends, however
// it ends (killed, its console closed), so a later build finds it free or gone and removes the leftovers.
//
//   auto lock = OwnerLock::acquire(dir);              // nothing when the name is taken: pick another one
//   ... create dir, use it, remove it ...               // Ctrl-C or SIGTERM meanwhile: dir is removed first
//   lock.reset();                                       // the lock file goes too
//   remove_leftovers(cache_dir);                        // at the start of a build: ownerless ones only
//
// A lock file rather than the process id in the name: process ids are reused, and a lock needs no guess about
// whether some other process with that id is the owner. On Linux it is an flock() on the open file (kept by
// the open file, so a sweeper's probe of its own never mistakes this process's lock for a free one); on
// Windows it is the open file itself, shared with nobody and deleted when its last handle closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "error.h"

namespace pellum {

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

 private:
  OwnerLock(std::filesystem::path dir, std::intptr_t handle) : dir_(std::move(dir)), handle_(handle) {}

  std::filesystem::path dir_;
  std::intptr_t handle_;
};

// Removes from `cache_dir` the spill and staging directories, and their lock files, that no running build
// holds (the lock file absent, or no process holding it), and the stale index directories a replacement had
// moved aside. Best effort and silent: a build does not fail over another build's leftovers.
void remove_leftovers(const std::filesystem::path& cache_dir);

// Installs the handlers that remove every directory registered by an OwnerLock when the process is told to
// stop (SIGINT, SIGTERM and SIGHUP on Linux; Ctrl-C, Ctrl-Break and the console's closing on Windows), and then
// end the process as the signal would have. Call once, first thing in main, before any other thread starts: on
// Linux the signals are blocked in every thread and taken by a thread of their own.
void install_interrupt_cleanup();

// What the handlers do before the process ends: removes the registered directories and their lock files.
// Visible for tests.
void remove_owned_directories();

}  // namespace pellum
