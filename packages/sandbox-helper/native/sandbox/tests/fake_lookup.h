// The name lookup seam answered from a table, never by a name server: every test that fakes lookups uses
// this one. It remembers what it was asked and on which thread, for the tests of where lookups run.
//
//   FakeLookup lookup({{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}}});
//   auto context = make_proxy_context(policy, executor, lookup);
//
// Safe to ask from several threads at once (the proxy looks up on a pool); fill `answers` before it is used.
// hold() keeps the lookups of one name in flight until release(), for tests of what happens meanwhile.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/util.h"

namespace sandbox::network {

class FakeLookup : public HostLookup {
 public:
  FakeLookup() = default;
  explicit FakeLookup(std::map<std::string, std::vector<IpAddress>> table) : answers(std::move(table)) {}

  // A name not in the table finds nothing, as a failed lookup does.
  std::map<std::string, std::vector<IpAddress>> answers;
  mutable std::mutex mutex;
  mutable std::vector<std::string> asked;
  mutable std::thread::id thread;

  void hold(std::string host) {
    std::lock_guard<std::mutex> guard(mutex);
    held = std::move(host);
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    held.clear();
    released.notify_all();
  }
  bool was_asked(const std::string& host) const {
    std::lock_guard<std::mutex> guard(mutex);
    return std::find(asked.begin(), asked.end(), host) != asked.end();
  }

  std::vector<IpAddress> lookup(const std::string& host, std::uint16_t) const override {
    std::unique_lock<std::mutex> guard(mutex);
    asked.push_back(host);
    thread = std::this_thread::get_id();
    released.wait(guard, [&] { return held.empty() || host != held; });
    const auto it = answers.find(host);
    return it == answers.end() ? std::vector<IpAddress>{} : it->second;
  }

 private:
  std::string held;  // guarded by `mutex`
  mutable std::condition_variable released;
};

}  // namespace sandbox::network
