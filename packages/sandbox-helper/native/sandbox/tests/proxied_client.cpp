/*
 * Shared pieces of end-to-end tests that run a client behind the sandbox's proxies.
 * LoopbackResponder is a loopback origin that records each request line and answers once with a
 * fixed body; proxied_client_cases lists the HTTP and SOCKS5 variants, while network_policy and
 * client_command build a run's inputs. check_proxied_run then parses the client's output for the
 * announced proxy URLs and the block of each URL, compares what each origin saw, reads the
 * decision log, and probes that both proxy ports are closed, so it must run after the sandboxed
 * run has ended.
 */
#include "proxied_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "json.h"

namespace sandbox::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The proxy URL the client printed for the variable `name`, when it names a loopback port.
std::string announced_proxy(const std::string& out, const std::string& name) {
  std::smatch m;
  const std::regex line("### env " + name + R"(=([a-z0-9]+://127\.0\.0\.1:\d+)\n)");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

std::uint16_t port_of(const std::string& proxy_url) {
  const std::size_t colon = proxy_url.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(proxy_url.substr(colon + 1)));
}

// The part of the client's output about one URL: from its "### <url> via" line up to the next such line.
std::string block_of(const std::string& out, const std::string& url) {
  const std::size_t at = out.find("### " + url + " via ");
  if (at == std::string::npos) return {};
  // A block ends only at the next "### http" line, so "### env" or "### error" lines stay inside
  // the block before them; that is where a case's refusal text is looked for.
  const std::size_t next = out.find("\n### http", at + 1);
  return out.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

bool port_refuses(std::uint16_t port) {
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  // Any failed connect counts as refused; only a successful one means something still listens.
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return static_cast<bool>(ec);
}

}  // namespace

LoopbackResponder::LoopbackResponder(const char* address, std::string body)
    : body_(std::move(body)), server_([this](tcp::socket& socket) { serve(socket); }, address) {}

std::string LoopbackResponder::url(std::string_view path) const {
  const auto at = server_.endpoint();
  return "http://" + at.address().to_string() + ":" + std::to_string(at.port()) + std::string(path);
}

std::vector<std::string> LoopbackResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackResponder::serve(tcp::socket& socket) {
  boost::system::error_code ec;
  asio::streambuf head;
  asio::read_until(socket, head, "\r\n\r\n", ec);
  const std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  {
    std::lock_guard lock(mutex_);
    // The request line is recorded before the read error is checked, so a connection that sent
    // only part of a head still appears in requests(); the error then stops the answer.
    requests_.push_back(text.substr(0, text.find("\r\n")));
  }
  if (ec) return;
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n" + body_;
  asio::write(socket, asio::buffer(response), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

const std::vector<ProxiedClientCase>& proxied_client_cases() {
  // Each case gives its name, extra client flags, the proxy variable the client uses, the text
  // expected right after the denied URL's "via" line, and the expected exit code.
  static const std::vector<ProxiedClientCase> cases = {
      {"http proxy", {}, "HTTP_PROXY", "\nHTTP/1.1 403 ", 0},
      {"socks5 proxy", {"--socks"}, "SOCKS5_PROXY", "\n### error refused with reply 2\n", 1},
  };
  return cases;
}

std::string network_policy(const std::filesystem::path& decision_log) {
  // The policy allows only kAllowedHost and names the decision log; the path is copied byte by
  // byte from its UTF-8 form and added by append_quoted rather than pasted into the JSON.
  std::string policy = std::string(R"({"allow":[")") + kAllowedHost + R"("],"logging":{"decisionLogPath":)";
  const auto path = decision_log.u8string();
  common::json::append_quoted(policy, std::string(path.begin(), path.end()));
  return policy + "}}";
}

std::vector<std::string> client_command(const std::string& client, const ProxiedClientCase& c,
                                        const Origins& origins) {
  std::vector<std::string> command = {client};
  command.insert(command.end(), c.client_flags.begin(), c.client_flags.end());
  command.push_back(origins.allowed.url("/allowed"));
  command.push_back(origins.denied.url("/denied"));
  return command;
}

void check_proxied_run(const ProxiedClientCase& c, const ProxiedRun& run, const Origins& origins,
                       const std::filesystem::path& decision_log) {
  const LoopbackResponder& allowed = origins.allowed;
  const LoopbackResponder& denied = origins.denied;
  EXPECT_EQ(run.code, c.code) << run.out << run.err;
  EXPECT_EQ(run.err, "sandbox: warning - direct egress blocking is best-effort on Windows\n");
  const std::string http_proxy = announced_proxy(run.out, "HTTP_PROXY");
  const std::string socks_proxy = announced_proxy(run.out, "SOCKS5_PROXY");
  ASSERT_TRUE(http_proxy.starts_with("http://")) << run.out;
  ASSERT_TRUE(socks_proxy.starts_with("socks5://")) << run.out;
  const std::string used = std::string_view(c.proxy_variable) == "HTTP_PROXY" ? http_proxy : socks_proxy;

  const std::string allowed_url = allowed.url("/allowed");
  const std::string through = block_of(run.out, allowed_url);
  EXPECT_TRUE(through.starts_with("### " + allowed_url + " via " + used + "\nHTTP/1.1 200 OK\r\n")) << through;
  EXPECT_NE(through.find("allowed-origin-body"), std::string::npos) << through;
  EXPECT_EQ(allowed.requests(), std::vector<std::string>{"GET /allowed HTTP/1.1"});

  const std::string denied_url = denied.url("/denied");
  const std::string refused = block_of(run.out, denied_url);
  EXPECT_TRUE(refused.starts_with("### " + denied_url + " via " + used + c.refusal)) << refused;
  EXPECT_EQ(refused.find("denied-origin-body"), std::string::npos) << refused;
  EXPECT_TRUE(denied.requests().empty()) << "the refused host was connected";

  const std::string log = read_file(decision_log);
  std::istringstream records(log);
  std::vector<std::string> lines;
  for (std::string record; std::getline(records, record);) lines.push_back(record);
  // Exactly two decisions are expected: the allowed host first, then the denied one, in the order
  // the client requests them.
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find(std::string(R"("host":")") + kAllowedHost + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("decision":"allow")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(std::string(R"("host":")") + kDeniedHost + "\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("decision":"deny")"), std::string::npos) << lines[1];

  // Probed after the run, so these confirm the proxies stopped listening once the run ended.
  EXPECT_TRUE(port_refuses(port_of(http_proxy))) << "HTTP proxy port still open";
  EXPECT_TRUE(port_refuses(port_of(socks_proxy))) << "SOCKS5 proxy port still open";
}

}  // namespace sandbox::e2e
