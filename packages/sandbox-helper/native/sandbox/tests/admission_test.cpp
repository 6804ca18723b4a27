// The admission step every front end calls, on its own: what it answers for each kind of request, and the
// decision records it leaves. The front ends only map these answers onto their wire forms (proxy_test.cpp runs
// the refusals through both HTTP front ends, socks_test.cpp through SOCKS5).
#include "network/admission.h"

#include <gtest/gtest.h>

#include "network/logging.h"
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
    Admission admission = admit_all(std::move(request), given_up);
    if (auto* wanted = std::get_if<Answer>(&admission)) return std::move(*wanted);
    return std::nullopt;
  }

  Admission admit_all(AdmissionRequest request, bool given_up = false) {
    auto answer = asio::co_spawn(admissions_, admit(context_, std::move(request), &given_up), asio::use_future);
    admissions_.restart();
    admissions_.run();
    return answer.get();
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

// A host is decided, looked up, recorded and forwarded in one form, however the client spelled it: a rule meets
// every spelling of its name, and the name looked up is the name decided on. A host with no valid form is
// refused before anything is decided, looked up or recorded. ASCII hosts go on exactly as written.
class AdmissionHostNameTest : public AdmissionTest {
 protected:
  void SetUp() override {
    lookup_.answers = {{"kx.test", {IpAddress::v4({127, 0, 0, 1})}},
                       {"Under_score.Test", {IpAddress::v4({127, 0, 0, 1})}}};
    ASSERT_NO_FATAL_FAILURE(
        make_context(policy_allowing({"kx.test", "under_score.test"}, {"bücher.test", "xn--mnchen-3ya.test"})));
  }
};

TEST_F(AdmissionHostNameTest, EverySpellingIsDecidedLookedUpAndRecordedInOneForm) {
  const std::string kelvin_kx = "\u212Ax.test";  // 'K' written as U+212A KELVIN SIGN
  const struct {
    const char* name;
    AdmissionRequest request;
    const char* destination;  // as decided, looked up and recorded; nullptr when refused before a decision
    bool admitted;
    std::string forward_uri;  // of an admitted plain request
    unsigned status;          // of a refusal
    std::string body;
  } cases[] = {
      {"punycode_meets_unicode_deny_rule", AdmissionRequest::connect("xn--bcher-kva.test:443"), "xn--bcher-kva.test",
       false, "", 403, block_page("xn--bcher-kva.test:443", "deny list", "xn--bcher-kva.test")},
      {"upper_case_unicode", AdmissionRequest::plain(head("GET", "http://BÜCHER.test/")), "xn--bcher-kva.test", false,
       "", 403, block_page("xn--bcher-kva.test:80", "deny list", "xn--bcher-kva.test")},
      {"trailing_dot", AdmissionRequest::socks5("bücher.test.", 80), "xn--bcher-kva.test.", false, "", 403,
       block_page("xn--bcher-kva.test.:80", "deny list", "xn--bcher-kva.test")},
      {"unicode_meets_punycode_deny_rule", AdmissionRequest::connect("münchen.test"), "xn--mnchen-3ya.test", false, "",
       403, block_page("xn--mnchen-3ya.test:443", "deny list", "xn--mnchen-3ya.test")},
      {"kelvin_sign_plain", AdmissionRequest::plain(head("GET", "http://" + kelvin_kx + ":8080/a")), "kx.test", true,
       "http://kx.test:8080/a", 0, ""},
      {"kelvin_sign_connect", AdmissionRequest::connect(kelvin_kx + ":443"), "kx.test", true, "", 0, ""},
      {"kelvin_sign_socks5", AdmissionRequest::socks5(kelvin_kx, 443), "kx.test", true, "", 0, ""},
      {"ascii_as_written", AdmissionRequest::plain(head("GET", "/", {{"Host", "Under_score.Test"}})),
       "Under_score.Test", true, "http://Under_score.Test:80/", 0, ""},
      {"no_form_plain", AdmissionRequest::plain(head("GET", "http://b\u00fc cher.test/")), nullptr, false, "", 400,
       "proxy request error: invalid host name"},
      {"no_form_other_scheme", AdmissionRequest::plain(head("GET", "https://\u2212b\u00fccher.test/")), nullptr, false,
       "", 400, "proxy request error: invalid host name"},
      {"no_form_connect", AdmissionRequest::connect(std::string(60, 'x') + "\u00fc\u00fc\u00fc\u00fc.test:443"),
       nullptr, false, "", 400, "proxy request error: invalid host name"},
      {"no_form_socks5", AdmissionRequest::socks5("b\u00fccher.test\uFF1A80", 80), nullptr, false, "", 400,
       "proxy request error: invalid host name"},
  };
  std::size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lookup_.asked.clear();
    const Admission admission = admit_all(c.request);
    const auto lines = decision_log_lines();
    if (!c.destination) {
      const auto* refusal = std::get_if<Refusal>(&admission);
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->kind, RefusalKind::Malformed);
      EXPECT_EQ(refusal->response.status, c.status);
      EXPECT_EQ(refusal->response.body, c.body);
      EXPECT_TRUE(lookup_.asked.empty());
      EXPECT_EQ(lines.size(), records);
      continue;
    }
    // Looked up once, by the name decided on; one record that carries that name.
    EXPECT_EQ(lookup_.asked, std::vector<std::string>{c.destination});
    ASSERT_EQ(lines.size(), ++records);
    const std::string& line = lines.back();
    EXPECT_NE(line.find(R"("host_hash":")" + sha256_hex(c.destination) + "\""), std::string::npos) << line;
    if (c.admitted) {
      const auto* admitted = std::get_if<Admitted>(&admission);
      ASSERT_TRUE(admitted);
      EXPECT_EQ(admitted->destination.host, c.destination);
      EXPECT_EQ(admitted->forward ? admitted->forward->uri : "", c.forward_uri);
      EXPECT_NE(line.find(R"("decision":"allow")"), std::string::npos) << line;
    } else {
      const auto* refusal = std::get_if<Refusal>(&admission);
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->response.status, c.status);
      EXPECT_EQ(refusal->response.body, c.body);
    }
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
