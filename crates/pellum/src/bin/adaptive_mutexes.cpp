// Mutexes made with default attributes spin briefly before they sleep (glibc's adaptive kind), for the Git
// library above all. It guards a pack with mutexes that every object read takes a dozen times or more (the
// pack, its window list, the library-wide window list, the delta-base cache), each for well under a
// microsecond, and all workers read the same pack: with plain mutexes, a worker that met another there was
// put to sleep and woken through the kernel, tens of thousands of times in one build of a large repository.
// Spinning first halves the build's context switches and takes up to a tenth off its wall time.
//
// The library makes its mutexes itself, so the program's own definition of pthread_mutex_init stands in for
// the system's: the dynamic linker binds every shared library's call to the program's definition first.
// Linked into the program itself (a static library's member would not be pulled in for a shared library's
// reference). Adaptive mutexes lock, unlock and fail exactly as default ones do.
#include <cstdio>
#include <cstdlib>  // first: it says whether the C library is glibc

#if defined(__GLIBC__)

#include <dlfcn.h>
#include <pthread.h>

namespace {

using MutexInit = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);

MutexInit system_mutex_init() {
  static const MutexInit init = [] {
    auto found = reinterpret_cast<MutexInit>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    if (found == nullptr) {
      std::fputs("pellumctl: internal error: the system's pthread_mutex_init is missing\n", stderr);
      std::abort();
    }
    return found;
  }();
  return init;
}

}  // namespace

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) noexcept {
  if (attributes != nullptr) return system_mutex_init()(mutex, attributes);
  pthread_mutexattr_t adaptive;
  pthread_mutexattr_init(&adaptive);
  pthread_mutexattr_settype(&adaptive, PTHREAD_MUTEX_ADAPTIVE_NP);
  const int result = system_mutex_init()(mutex, &adaptive);
  pthread_mutexattr_destroy(&adaptive);
  return result;
}

#endif
