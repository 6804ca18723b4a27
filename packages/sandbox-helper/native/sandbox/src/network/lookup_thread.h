// The threads of the proxy's name lookups, one implementation per system (lookup_thread_posix.cpp,
// lookup_thread_win32.cpp; the build takes the one of its system).
//
//   std::unique_ptr<LookupThread> thread = start_lookup_thread([] { /* looks names up */ });
//   if (!thread) { /* the system has no thread to give */ }
//   thread->join();
//
// Why not std::thread: a lookup pool may hold a thousand threads that each only wait on the resolver, and
// std::thread gives each the system's default stack (8 MiB of address space on Linux); here its size is
// chosen. The pool takes the starter as a parameter, so that tests can refuse it a thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace sandbox::network {

// The stack of a lookup thread where the system lets it be chosen (POSIX). getaddrinfo and the name-service
// modules it loads (files, dns, and whatever nsswitch.conf adds) take a few tens of KiB; 512 KiB leaves them
// a wide margin, and only the pages touched take memory. Windows keeps the program's default reservation,
// of which only a few pages are committed at first.
inline constexpr std::size_t kLookupThreadStack = 512 * 1024;

// A running thread, joined by its owner before the owner ends.
class LookupThread {
 public:
  virtual ~LookupThread() = default;
  virtual void join() = 0;
};

// Runs `body` on a thread of its own; nothing when the system cannot start one.
std::unique_ptr<LookupThread> start_lookup_thread(std::function<void()> body);

// How a lookup pool starts its threads: start_lookup_thread, or a stand-in of a test.
using LookupThreadStarter = std::function<std::unique_ptr<LookupThread>(std::function<void()> body)>;

}  // namespace sandbox::network
