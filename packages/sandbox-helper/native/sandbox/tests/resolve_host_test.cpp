#include "network/resolve_host.h"

#include "network/host_lookup.h"
#include "network/matcher.h"

#include <gtest/gtest.h>

#include "fake_lookup.h"

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace sandbox::network {
namespace {

IpAddress v4(const char* text) { return *parse_ipv4(text); }
IpAddress v6(const char* text) { return *parse_ipv6(text); }

// A pool, and the context that awaits it, made first: the pool's threads are joined before the context ends,
// so that no answer is still being handed to it then.
struct Resolver {
  explicit Resolver(const HostLookup& lookup, LookupLimits limits = {}) : pool(lookup, limits) {}

  // resolve_host_ips run on the context, the pool's thread doing the lookup.
  LookupAnswer answer(const std::string& host) {
    auto fut = boost::asio::co_spawn(io, resolve_host_ips(host, 443, pool, pool.new_share()), boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }

  // The addresses of a host whose lookup (if any) found a place.
  std::vector<IpAddress> addresses(const std::string& host) {
    LookupAnswer found = answer(host);
    EXPECT_EQ(found.outcome, LookupAnswer::Outcome::Looked) << host;
    return found.addresses;
  }

  boost::asio::io_context io;
  LookupPool pool;
};

TEST(ResolveHostIps, AnAddressIsTakenAsWrittenANameIsLookedUpEachAddressOnce) {
  FakeLookup lookup;
  lookup.answers["127.0.0.1"] = {v4("10.9.9.9")};
  lookup.answers["multi.test"] = {v4("10.0.0.5"), v6("2001:db8::5"), v4("10.0.0.5"), v6("::ffff:10.0.0.5"),
                                  v6("::ffff:10.0.0.6")};
  Resolver resolver(lookup);

  const struct {
    const char* name;
    std::string host;
    std::vector<IpAddress> expected;
    bool looked_up;
  } cases[] = {
      {"ipv4_address", "127.0.0.1", {v4("127.0.0.1")}, false},
      {"ipv4_short_form", "127.1", {v4("127.0.0.1")}, false},
      {"ipv6_address", "2001:db8::9", {v6("2001:db8::9")}, false},
      {"mapped_address_is_ipv4", "::ffff:10.0.0.7", {v4("10.0.0.7")}, false},
      {"name", "multi.test", {v4("10.0.0.5"), v6("2001:db8::5"), v4("10.0.0.6")}, true},
      {"unknown_name", "nowhere.test", {}, true},
      {"no_address_and_no_name", "1.2.3.4.5", {}, false},
      {"nul_in_name", std::string("multi.test\0.allowed.test", 24), {}, false},
      {"space_in_name", "10.0.0.1 x", {}, false},
      {"tab_in_name", "multi.test\t", {}, false},
      {"no_break_space", "multi.test\xc2\xa0", {}, false},
      {"control_character", "multi\x01.test", {}, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> guard(lookup.mutex);
      lookup.asked.clear();
    }
    EXPECT_EQ(resolver.addresses(c.host), c.expected) << c.name;
    std::lock_guard<std::mutex> guard(lookup.mutex);
    EXPECT_EQ(lookup.asked.size(), c.looked_up ? 1u : 0u) << c.name;
  }
}

TEST(ResolveHostIps, LooksUpOnAThreadOfThePoolAndResumesOnTheCaller) {
  FakeLookup lookup;
  lookup.answers["pool.test"] = {v4("192.0.2.7")};
  boost::asio::io_context io;  // outlives the pool's threads
  LookupPool pool(lookup);
  auto share = pool.new_share();
  std::thread::id io_thread;
  std::thread::id resumed_on;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<IpAddress>> {
        io_thread = std::this_thread::get_id();
        auto ips = (co_await resolve_host_ips("pool.test", 80, pool, share)).addresses;
        resumed_on = std::this_thread::get_id();
        co_return ips;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), std::vector<IpAddress>{v4("192.0.2.7")});
  EXPECT_NE(lookup.thread, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
}

// A name that finds no place among the lookups is refused as such (Busy), not taken for one that does not
// resolve; an address, or a host that is neither, never takes a place and is answered as ever.
TEST(ResolveHostIps, OnlyANameCanFindTheLookupsBusy) {
  FakeLookup lookup{{{"name.test", {v4("192.0.2.1")}}}};
  Resolver full(lookup, LookupLimits{.in_flight = 0, .waiting = 0});
  const struct {
    const char* name;
    std::string host;
    LookupAnswer expected;
  } cases[] = {
      {"name", "name.test", {{}, LookupAnswer::Outcome::Busy}},
      {"address", "192.0.2.7", {{v4("192.0.2.7")}, LookupAnswer::Outcome::Looked}},
      {"neither", "1.2.3.4.5", {{}, LookupAnswer::Outcome::Looked}},
  };
  for (const auto& c : cases) EXPECT_TRUE(full.answer(c.host) == c.expected) << c.name;
  EXPECT_TRUE(lookup.asked.empty());
}

// A name the resolver would cut short ("intranet" for "intranet\0.allowed.test") is not looked up, so the
// name that passed the allow list cannot lead to the address of another name.
TEST(ResolveHostIps, NameCutShortByTheResolverReachesNoAddress) {
  FakeLookup lookup;
  lookup.answers["intranet"] = {v4("10.0.0.1")};
  lookup.answers["10.0.0.1 "] = {v4("10.0.0.1")};
  Resolver resolver(lookup);
  auto policy = compile_network_policy(std::vector<std::string>{"10.0.0.0/8"},
                                       std::vector<std::string>{"*.allowed.test"}, DefaultAction::Deny);
  ASSERT_TRUE(policy);
  for (const std::string& host : {std::string("intranet\0.allowed.test", 22), std::string("10.0.0.1 .allowed.test")}) {
    const auto ips = resolver.addresses(host);
    EXPECT_TRUE(ips.empty());
    const PolicyDecision d = evaluate_policy(*policy, host, ips);
    EXPECT_TRUE(d.connect_addresses.empty()) << "nothing to connect through";
  }
  const std::vector<IpAddress> plain = {v4("10.0.0.1")};
  EXPECT_TRUE(evaluate_policy(*policy, "10.0.0.1", plain).denied);
}

// The system lookup answers address literals itself, without asking any name server.
TEST(ResolveHostIps, SystemLookupOfLiterals) {
  EXPECT_EQ(system_host_lookup().lookup("127.0.0.1", 443), std::vector<IpAddress>{v4("127.0.0.1")});
  EXPECT_EQ(system_host_lookup().lookup("::1", 443), std::vector<IpAddress>{v6("::1")});
}

}  // namespace
}  // namespace sandbox::network
