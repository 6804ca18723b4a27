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
  explicit WindowsLookupThread(std::thread thread) : thread_(std::move(thread)) {}
  ~WindowsLookupThread() override { join(); }

  void join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<LookupThread> start_lookup_thread(std::function<void()> body) {
  try {
    return std::make_unique<WindowsLookupThread>(std::thread(std::move(body)));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace sandbox::network
