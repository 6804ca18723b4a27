// The name lookup seam answered from a table, never by a name server: every test that fakes lookups uses
// this one. It remembers what it was asked and on which thread, for the tests of where lookups run.
//
//   FakeLookup lookup({{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}}});
//   auto context = make_proxy_context(policy, executor, lookup);
//
// Safe to ask from several threads at once (the proxy looks up on a pool); fill `answers` before it is used.
// hold() keeps the lookups of a name in flight until release(), as a name server that never answers would,
// for tests of what happens meanwhile; wait_until_holding() is their safety net, never a measure of speed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/host_lookup.h"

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
    held.insert(std::move(host));
  }
  // Every held name.
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    held.clear();
    released.notify_all();
  }
  void release(const std::string& host) {
    std::lock_guard<std::mutex> guard(mutex);
    held.erase(host);
    released.notify_all();
  }
  // Whether `count` lookups are kept in flight by hold() before `limit` has passed.
  bool wait_until_holding(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, limit, [&] { return holding >= count; });
  }
  // Whether every held lookup has returned before `limit` has passed.
  bool wait_until_none_held(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, limit, [&] { return holding == 0; });
  }
  // Whether `count` lookups have been asked for before `limit` has passed.
  bool wait_until_asked(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, limit, [&] { return asked.size() >= count; });
  }
  bool was_asked(const std::string& host) const {
    std::lock_guard<std::mutex> guard(mutex);
    return std::find(asked.begin(), asked.end(), host) != asked.end();
  }

  std::vector<IpAddress> lookup(const std::string& host, std::uint16_t) const override {
    std::unique_lock<std::mutex> guard(mutex);
    asked.push_back(host);
    thread = std::this_thread::get_id();
    changed.notify_all();
    if (held.count(host) > 0) {
      ++holding;
      changed.notify_all();
      released.wait(guard, [&] { return held.count(host) == 0; });
      --holding;
      changed.notify_all();
    }
    const auto it = answers.find(host);
    return it == answers.end() ? std::vector<IpAddress>{} : it->second;
  }

 private:
  // Guarded by `mutex`.
  std::set<std::string> held;
  mutable std::size_t holding = 0;
  mutable std::condition_variable released;
  mutable std::condition_variable changed;
};

}  // namespace sandbox::network
