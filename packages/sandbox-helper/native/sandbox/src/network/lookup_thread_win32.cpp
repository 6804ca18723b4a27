// The lookup threads on Windows: std::thread, with the program's default stack reservation (only a few pages
// of it committed until used).
#include <system_error>
#include <thread>
#include <utility>

#include "network/lookup_thread.h"

namespace sandbox::network {
namespace {

class WindowsLookupThread final : public LookupThread {
 public:
  ~WindowsLookupThread() override { join(); }

  // Made before the thread, so that nothing can fail once it runs.
  void start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

  void join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<LookupThread> start_lookup_thread(std::function<void()> body) {
  auto thread = std::make_unique<WindowsLookupThread>();
  try {
    thread->start(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;
  }
  return thread;
}

}  // namespace sandbox::network
