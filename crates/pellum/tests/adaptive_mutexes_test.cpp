/*
 * On glibc only, checks that pthread_mutex_init, looked up through the global symbol scope as a
 * shared library's call would find it, gives default-attribute mutexes the adaptive kind while
 * keeping any kind asked for explicitly, and that such a mutex still excludes; elsewhere the file
 * compiles to nothing.
 */
#include <cstdlib>  // first: it says whether the C library is glibc

#if defined(__GLIBC__)

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace {

using MutexInit = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);

// pthread_mutex_init as a shared library's call finds it: through the process's global scope.
MutexInit bound_mutex_init() { return reinterpret_cast<MutexInit>(dlsym(RTLD_DEFAULT, "pthread_mutex_init")); }

// A negative kind passes null attributes, testing the default path; any other value is set on a
// fresh attribute object first.
int kind_after_init(int requested_kind) {
  pthread_mutex_t mutex;
  if (requested_kind < 0) {
    EXPECT_EQ(bound_mutex_init()(&mutex, nullptr), 0);
  } else {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, requested_kind);
    EXPECT_EQ(bound_mutex_init()(&mutex, &attributes), 0);
    pthread_mutexattr_destroy(&attributes);
  }
  // The kind is in the low two bits; glibc keeps flags of its own above them.
  const int kind = mutex.__data.__kind & 3;
  pthread_mutex_destroy(&mutex);
  return kind;
}

TEST(AdaptiveMutexesTest, SharedLibrariesGetAdaptiveDefaultsAndKeepTheKindTheyAskFor) {
  ASSERT_NE(bound_mutex_init(), nullptr);
  // No valid kind is negative, so this marks the null-attributes case.
  constexpr int kDefaultAttributes = -1;
  const struct {
    int requested;
    int made;
  } cases[] = {
      {kDefaultAttributes, PTHREAD_MUTEX_ADAPTIVE_NP},
      {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_NORMAL},
      {PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_RECURSIVE},
      {PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_ERRORCHECK},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_after_init(c.requested), c.made) << "requested kind " << c.requested;
}

TEST(AdaptiveMutexesTest, AnAdaptiveMutexExcludesLikeAnyOther) {
  pthread_mutex_t mutex;
  ASSERT_EQ(bound_mutex_init()(&mutex, nullptr), 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;
  {
    // The jthreads join when this block ends, so counter is read only after every thread has
    // finished; 4 threads × 20000 rounds must give 80000 with no lost increments.
    std::jthread threads[kThreads];
    for (std::jthread& thread : threads) {
      thread = std::jthread([&] {
        for (int round = 0; round < kRounds; ++round) {
          pthread_mutex_lock(&mutex);
          ++counter;
          pthread_mutex_unlock(&mutex);
        }
      });
    }
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
  // Tried from another thread while this one holds the lock, so EBUSY shows the mutex still
  // excludes.
  std::thread([&] { EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY); }).join();
  pthread_mutex_unlock(&mutex);
  pthread_mutex_destroy(&mutex);
}

}  // namespace

#endif
