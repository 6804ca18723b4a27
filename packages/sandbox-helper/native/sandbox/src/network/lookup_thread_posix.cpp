// The lookup threads on POSIX: pthreads with a stack of kLookupThreadStack.
#include <climits>
#include <memory>
#include <utility>

#include <pthread.h>

#include "network/lookup_thread.h"

namespace sandbox::network {
namespace {

class PosixLookupThread final : public LookupThread {
 public:
  ~PosixLookupThread() override { join(); }  // an owner that forgot still waits rather than leave it loose

  // Made before the thread, so that nothing can fail once it runs.
  bool start(pthread_attr_t* attributes, std::function<void()>* body) {
    started_ = pthread_create(&thread_, attributes, &run, body) == 0;
    return started_;
  }

  void join() override {
    if (!started_) return;
    started_ = false;
    pthread_join(thread_, nullptr);
  }

 private:
  static void* run(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
  }

  pthread_t thread_{};
  bool started_ = false;
};

// Owns a pthread_attr_t for the time of one start.
class ThreadAttributes {
 public:
  ThreadAttributes() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<LookupThread> start_lookup_thread(std::function<void()> body) {
  ThreadAttributes attributes;
  if (!attributes.ok()) return nullptr;
  std::size_t stack = kLookupThreadStack;
#ifdef PTHREAD_STACK_MIN
  if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
#endif
  // A system that refuses the size (none known) starts the thread with its default stack instead.
  pthread_attr_setstacksize(attributes.get(), stack);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  auto thread = std::make_unique<PosixLookupThread>();
  if (!thread->start(attributes.get(), owned.get())) return nullptr;
  owned.release();  // the thread's now
  return thread;
}

}  // namespace sandbox::network
