// What every front end does when its client leaves, or ends its side, while the request's name is looked up:
// the lookup gives its place back at once, so that the next client's name is looked up beside the one that
// still hangs (a name server that never answers is a held name of the fake).
#include "network/client_watch.h"

#include <gtest/gtest.h>

#include "http2_client.h"
#include "loopback_server.h"
#include "proxy_fixture.h"

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/write.hpp>

namespace sandbox::network {
namespace {

using common::testing::LoopbackServer;

class LeavingClientsTest : public ProxyFixture {
 protected:
  void SetUp() override {
    lookup_.answers = {{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}}};
    // One place for a lookup someone waits for: a lookup that kept it after its client left would hold up the
    // next client's name until its own resolver gave up.
    start_proxy(policy_allowing({"allowed.test", "*.hang.test"}),
                LookupLimits{.in_flight = 1, .in_flight_per_connection = 1, .abandoned = 8, .waiting = 8});
  }

  // A plain request for allowed.test on a connection of its own: the status it gets.
  unsigned served_status() {
    tcp::socket socket = connect_proxy();
    asio::write(socket, asio::buffer("GET http://allowed.test:" + std::to_string(origin_.port()) +
                                     "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto answer = answer_of(socket);
    if (!answer.bytes.starts_with("HTTP/1.1 ")) return 0;
    return static_cast<unsigned>(std::stoul(answer.bytes.substr(9, 3)));
  }

  LoopbackServer origin_{[](tcp::socket& socket) {
    std::string head;
    char data[4096];
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos && !ec)
      head.append(data, socket.read_some(asio::buffer(data), ec));
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
  }};
};

// Each way a client can give its request up, through each front end. The client asks for a name that hangs
// and leaves (or half-closes) once the lookup is in flight; the next client's name must then be looked up at
// once, although the first lookup still hangs.
TEST_F(LeavingClientsTest, AClientThatLeavesGivesItsLookupsPlaceBack) {
  std::uint16_t http = ports_.http_port;
  std::uint16_t socks = ports_.socks_port;
  // What stays of a client until it has left: its socket or its HTTP/2 connection.
  struct Leaver {
    std::unique_ptr<tcp::socket> socket;
    std::unique_ptr<Http2TestClient> http2;
    std::int32_t stream = 0;
  };
  auto socket_to = [this](std::uint16_t port, const std::string& bytes) {
    auto socket = std::make_unique<tcp::socket>(connect_to(port));
    asio::write(*socket, asio::buffer(bytes));
    return socket;
  };
  auto reset = [](Leaver& l) {
    l.socket->set_option(tcp::socket::linger(true, 0));
    l.socket->close();
  };
  auto half_close = [](Leaver& l) { l.socket->shutdown(tcp::socket::shutdown_send); };
  auto socks_request = [](const std::string& name) {
    return std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) + name + "\x01\xbb";
  };
  const struct {
    const char* name;
    bool needs_resets;
    std::function<Leaver(const std::string& host)> ask;
    std::function<void(Leaver&)> leave;
  } cases[] = {
      {"HTTP/1.1 plain, reset", true,
       [&](const std::string& host) {
         return Leaver{socket_to(http, "GET http://" + host + "/ HTTP/1.1\r\nHost: x\r\n\r\n")};
       },
       reset},
      {"HTTP/1.1 plain, half-closed", false,
       [&](const std::string& host) {
         return Leaver{socket_to(http, "GET http://" + host + "/ HTTP/1.1\r\nHost: x\r\n\r\n")};
       },
       half_close},
      {"HTTP/1.1 CONNECT, closed", false,
       [&](const std::string& host) { return Leaver{socket_to(http, "CONNECT " + host + ":443 HTTP/1.1\r\n\r\n")}; },
       [](Leaver& l) { l.socket->close(); }},
      {"HTTP/2 stream reset", false,
       [&](const std::string& host) {
         Leaver l;
         l.http2 = std::make_unique<Http2TestClient>(http);
         l.stream = l.http2->request({{":method", "GET"}, {":scheme", "http"}, {":authority", host}, {":path", "/"}});
         l.http2->run_until([] { return false; }, std::chrono::seconds(0));
         return l;
       },
       [](Leaver& l) {
         l.http2->reset(l.stream);
         l.http2->run_until([] { return false; }, std::chrono::seconds(0));
       }},
      {"HTTP/2 connection closed", false,
       [&](const std::string& host) {
         Leaver l;
         l.http2 = std::make_unique<Http2TestClient>(http);
         l.http2->request({{":method", "CONNECT"}, {":authority", host + ":443"}});
         l.http2->run_until([] { return false; }, std::chrono::seconds(0));
         return l;
       },
       [](Leaver& l) { l.http2.reset(); }},
      {"SOCKS5, reset", true, [&](const std::string& host) { return Leaver{socket_to(socks, socks_request(host))}; },
       reset},
      {"SOCKS5, closed", false, [&](const std::string& host) { return Leaver{socket_to(socks, socks_request(host))}; },
       [](Leaver& l) { l.socket->close(); }},
  };
  const bool resets = resets_reach_the_peer();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_resets && !resets) continue;
    const std::string host = "n" + std::to_string(++round) + ".hang.test";
    lookup_.hold(host);
    Leaver leaver = c.ask(host);
    ASSERT_TRUE(lookup_.wait_until_holding(1)) << "the name was never looked up";
    c.leave(leaver);
    EXPECT_EQ(served_status(), 200u) << "the next client waited for the lookup of one that had left";
    lookup_.release(host);
    ASSERT_TRUE(lookup_.wait_until_none_held());
  }
}

}  // namespace
}  // namespace sandbox::network
