// The admission step every front end calls, on its own: what it answers for each kind of request, and the
// decision records it leaves. The front ends only map these answers onto their wire forms (proxy_test.cpp runs
// the refusals through both HTTP front ends, socks_test.cpp through SOCKS5).
#include "network/admission.h"

#include <gtest/gtest.h>

#include "proxy_fixture.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace sandbox::network {
namespace {

// The HTTP listener's port as the admissions below see it.
constexpr std::uint16_t kOwnHttpPort = 3128;

// A proxy's context without listeners: each admission runs on a context of its own.
class AdmissionTest : public ProxyFixture {
 protected:
  void SetUp() override {
    lookup_.answers = {{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}},
                       {"blocked.test", {IpAddress::v4({192, 0, 2, 1})}}};
    ASSERT_NO_FATAL_FAILURE(make_context(policy_allowing({"allowed.test", "127.0.0.1"}, {"blocked.test"})));
    context_.own_listeners->http_port = kOwnHttpPort;
  }

  // The answer when it is an `Answer`; nothing when it is another.
  template <class Answer>
  std::optional<Answer> admit_as(AdmissionRequest request, bool given_up = false) {
    auto answer = asio::co_spawn(admissions_, admit(context_, std::move(request), &given_up), asio::use_future);
    admissions_.restart();
    admissions_.run();
    Admission admission = answer.get();
    if (auto* wanted = std::get_if<Answer>(&admission)) return std::move(*wanted);
    return std::nullopt;
  }

  // Where the admissions run, one after the other. It ends after the lookup pool (TearDown), whose threads may
  // still be handing it an answer when its run has ended.
  asio::io_context admissions_;
};

RequestHead head(std::string method, std::string target, std::vector<HeaderField> fields = {{"Host", "x"}}) {
  return {std::move(method), std::move(target), std::move(fields)};
}

std::string block_page(const std::string& destination, const std::string& reason, const std::string& rule = "") {
  std::string page = "Blocked by sandbox network policy\nDestination: " + destination + "\nReason: " + reason + "\n";
  return rule.empty() ? page : page + "Matched rule: " + rule + "\n";
}

// Whether the last of `records` records is one of `protocol` (none written when it is nullptr).
void expect_record(const std::vector<std::string>& lines, std::size_t& records, const char* protocol) {
  if (protocol) ++records;
  ASSERT_EQ(lines.size(), records);
  if (protocol) {
    EXPECT_NE(lines.back().find(std::string(R"("protocol":")") + protocol + "\""), std::string::npos) << lines.back();
  }
}

TEST_F(AdmissionTest, ARequestThatMayGoIsAdmittedToTheAddressesDecidedOn) {
  const struct {
    const char* name;
    AdmissionRequest request;
    std::string destination;  // host and port
    std::string forward_uri;  // of a plain request
    const char* protocol;     // of its one record
  } cases[] = {
      {"plain", AdmissionRequest::plain(head("GET", "http://allowed.test:8081/a?b")), "allowed.test:8081",
       "http://allowed.test:8081/a?b", "http"},
      {"plain_origin_form", AdmissionRequest::plain(head("GET", "/p", {{"Host", "allowed.test"}})), "allowed.test:80",
       "http://allowed.test:80/p", "http"},
      {"connect", AdmissionRequest::connect("allowed.test:8443"), "allowed.test:8443", "", "connect"},
      {"connect_default_port", AdmissionRequest::connect("allowed.test"), "allowed.test:443", "", "connect"},
      {"socks5", AdmissionRequest::socks5("allowed.test", 80), "allowed.test:80", "", "socks5"},
  };
  std::size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = admit_as<Admitted>(c.request);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(format_authority(admitted->destination.host, admitted->destination.port), c.destination);
    EXPECT_EQ(admitted->addresses, std::vector<IpAddress>{IpAddress::v4({127, 0, 0, 1})});
    EXPECT_EQ(admitted->forward.has_value(), !c.forward_uri.empty());
    if (admitted->forward) {
      EXPECT_EQ(admitted->forward->uri, c.forward_uri);
    }
    expect_record(decision_log_lines(), records, c.protocol);
  }
}

// Every refusal with the answer an HTTP client gets for it: the request's own form first (400, nothing decided
// or recorded), then the decided ones (403, recorded once).
TEST_F(AdmissionTest, ARequestThatMayNotGoIsRefusedTheSameWayForEveryFrontEnd) {
  const std::string self = "127.0.0.1:" + std::to_string(kOwnHttpPort);
  const std::string self_loop(kSelfLoopRefusal);
  const std::string missing(kMissingConnectAuthority);
  const struct {
    const char* name;
    AdmissionRequest request;
    RefusalKind kind;
    unsigned status;
    std::string body;
    const char* protocol;  // of its one record, or nullptr when none is written
  } cases[] = {
      {"plain_missing_host", AdmissionRequest::plain(head("GET", "/p", {})), RefusalKind::Malformed, 400,
       "proxy request error: missing host header", nullptr},
      {"plain_other_scheme", AdmissionRequest::plain(head("GET", "https://allowed.test/")), RefusalKind::Denied, 403,
       block_page("allowed.test:443", "unsupported protocol"), "https"},
      {"plain_denied", AdmissionRequest::plain(head("GET", "http://blocked.test/")), RefusalKind::Denied, 403,
       block_page("blocked.test:80", "deny list", "blocked.test"), "http"},
      {"plain_to_the_proxy_itself", AdmissionRequest::plain(head("GET", "http://" + self + "/")), RefusalKind::SelfLoop,
       403, self_loop, "http"},
      // Decided, and then found unfit for a request line.
      {"plain_path_no_request_line_carries", AdmissionRequest::plain(head("GET", "http://allowed.test/a b")),
       RefusalKind::Malformed, 400, "proxy request error: invalid uri character", "http"},
      {"connect_empty", AdmissionRequest::connect(""), RefusalKind::Malformed, 400, missing, nullptr},
      // A path is no authority: refused before any decision, from HTTP/2 as from HTTP/1.1 (the HTTP/2 front end
      // once took it to the policy as a host name).
      {"connect_origin_form", AdmissionRequest::connect("/x"), RefusalKind::Malformed, 400, missing, nullptr},
      {"connect_bad_port", AdmissionRequest::connect("allowed.test:99999"), RefusalKind::Malformed, 400,
       "proxy request error: number too large to fit in target type", nullptr},
      {"connect_denied", AdmissionRequest::connect("blocked.test:443"), RefusalKind::Denied, 403,
       block_page("blocked.test:443", "deny list", "blocked.test"), "connect"},
      {"connect_to_the_proxy_itself", AdmissionRequest::connect(self), RefusalKind::SelfLoop, 403, self_loop,
       "connect"},
      {"socks5_denied", AdmissionRequest::socks5("blocked.test", 80), RefusalKind::Denied, 403,
       block_page("blocked.test:80", "deny list", "blocked.test"), "socks5"},
      {"socks5_to_the_proxy_itself", AdmissionRequest::socks5("127.0.0.1", kOwnHttpPort), RefusalKind::SelfLoop, 403,
       self_loop, "socks5"},
  };
  std::size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = admit_as<Refusal>(c.request);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, c.kind);
    EXPECT_EQ(refusal->response.status, c.status);
    EXPECT_EQ(refusal->response.body, c.body);
    expect_record(decision_log_lines(), records, c.protocol);
  }
}

// A client that gave up during the lookup is neither decided nor recorded, whatever it asked for.
TEST_F(AdmissionTest, AGivenUpRequestIsNeitherDecidedNorRecorded) {
  const struct {
    const char* name;
    AdmissionRequest request;
  } cases[] = {
      {"plain", AdmissionRequest::plain(head("GET", "http://allowed.test/"))},
      {"connect", AdmissionRequest::connect("blocked.test:443")},
      {"socks5", AdmissionRequest::socks5("allowed.test", 80)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(admit_as<GivenUp>(c.request, /*given_up=*/true)) << c.name;
  }
  EXPECT_TRUE(decision_log_lines().empty());
}

// With the lookups crowded, a name that finds no place among them is refused as busy (503), whatever the
// request: nothing was looked up, so nothing is decided or recorded. A request whose wait for its lookup is
// cancelled (its client gone) ends there without a decision, whether its lookup waited or was in flight.
TEST_F(AdmissionTest, ARequestWhoseLookupFindsNoPlaceOrIsCancelledIsNotDecided) {
  ASSERT_NO_FATAL_FAILURE(make_context(policy_allowing({"allowed.test", "hang.test"}),
                                       LookupLimits{.in_flight = 1, .in_flight_per_connection = 1, .waiting = 1}));
  lookup_.hold("hang.test");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  asio::cancellation_signal give_up_running;
  asio::cancellation_signal give_up_waiting;
  auto running = asio::co_spawn(io, admit(context_, AdmissionRequest::connect("hang.test:443")),
                                asio::bind_cancellation_slot(give_up_running.slot(), asio::use_future));
  ASSERT_TRUE(lookup_.wait_until_holding(1));
  auto waiting = asio::co_spawn(io, admit(context_, AdmissionRequest::socks5("allowed.test", 80)),
                                asio::bind_cancellation_slot(give_up_waiting.slot(), asio::use_future));
  // The room's one place is taken once the I/O thread has run the waiting admission up to its lookup.
  for (int round = 0; round < 3; ++round) {
    std::promise<void> ran;
    asio::post(io, [&] { ran.set_value(); });
    ran.get_future().wait();
  }

  const struct {
    const char* name;
    AdmissionRequest request;
  } cases[] = {
      {"plain", AdmissionRequest::plain(head("GET", "http://allowed.test/"))},
      {"connect", AdmissionRequest::connect("allowed.test:443")},
      {"socks5", AdmissionRequest::socks5("allowed.test", 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = admit_as<Refusal>(c.request);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, RefusalKind::Busy);
    EXPECT_EQ(refusal->response.status, 503u);
    EXPECT_EQ(refusal->response.body, kLookupsBusyRefusal);
  }

  for (auto* signal : {&give_up_waiting, &give_up_running}) {
    asio::post(io, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  for (auto* answer : {&waiting, &running}) {
    ASSERT_EQ(answer->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<GivenUp>(answer->get()));
  }
  EXPECT_TRUE(decision_log_lines().empty());
  lookup_.release();
  work.reset();
  thread.join();
}

}  // namespace
}  // namespace sandbox::network
