// Proxy benchmark, all on loopback:
//  (a) bulk bytes through a CONNECT tunnel against the same bytes over a direct connection and through a bare
//      spliced relay (what any relay reaches on this machine);
//  (b) HTTP/1.1 requests per second forwarded by the proxy against tinyproxy with the same settings, both
//      driven by wrk against one upstream server of this program;
//  (c) one large body downloaded and uploaded by curl with plain HTTP/1.1 and HTTP/2 forwarding, through the
//      proxy, through tinyproxy (HTTP/1.1 only) and directly.
// Prints each figure and the ratios. Usage: proxy_bench [--seconds N] [--megabytes N] [--body-megabytes N]
// [--parts abc] (the parts to run, all by default)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "loopback_server.h"
#include "network/proxy.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using sandbox::network::BoundPorts;
using sandbox::network::ValidatedPolicy;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Large writes, as a download or an upload through a tunnel would make them.
constexpr std::size_t kBlockSize = 256 * 1024;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Accepts connections one after the other; reads each to its end and answers one byte.
class Sink {
 public:
  std::uint16_t port() const { return server_.port(); }

 private:
  static void serve(tcp::socket& socket) {
    std::vector<char> buffer(kBlockSize);
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
    asio::write(socket, asio::buffer("!", 1), ec);
  }

  common::testing::LoopbackServer server_{&Sink::serve};
};

// A bare relay to the sink, for comparison: one connection at a time, moved by a blocking splice loop
// (socket to a 1 MiB pipe to socket) on a thread of its own, with no runtime, no readiness waits and no
// policy; then the sink's answer goes back. The tunnel's distance from it is the proxy's own cost; its
// distance from direct is the cost of a second loopback connection and a third busy thread on this machine.
class BareRelay {
 public:
  explicit BareRelay(std::uint16_t sink_port) : sink_port_(sink_port) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  void serve(tcp::socket& client) const {
    asio::io_context io;
    tcp::socket target(io);
    target.connect(loopback(sink_port_));
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);  // a refusal only costs more calls
    for (;;) {
      ssize_t n = ::splice(client.native_handle(), nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE);
      if (n <= 0) break;
      while (n > 0) {
        ssize_t m = ::splice(pipe[0], nullptr, target.native_handle(), nullptr, n, SPLICE_F_MOVE);
        if (m <= 0) break;
        n -= m;
      }
      if (n > 0) break;
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
    boost::system::error_code ec;
    target.shutdown(tcp::socket::shutdown_send, ec);
    char answer;
    if (asio::read(target, asio::buffer(&answer, 1), ec) == 1) asio::write(client, asio::buffer(&answer, 1), ec);
  }

  std::uint16_t sink_port_;
  common::testing::LoopbackServer server_{[this](tcp::socket& client) { serve(client); }};
};

// Sends `total` bytes on the socket, half-closes, waits for the sink's answer; megabytes per second.
double push(tcp::socket& socket, std::size_t total) {
  std::vector<char> block(kBlockSize, 'x');
  auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < total; sent += block.size()) asio::write(socket, asio::buffer(block));
  socket.shutdown(tcp::socket::shutdown_send);
  char answer;
  asio::read(socket, asio::buffer(&answer, 1));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total) / (1024.0 * 1024.0) / seconds;
}

double direct_throughput(std::uint16_t sink_port, std::size_t total) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(loopback(sink_port));
  return push(socket, total);
}

double tunnel_throughput(std::uint16_t proxy_port, std::uint16_t sink_port, std::size_t total) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(loopback(proxy_port));
  std::string request = "CONNECT 127.0.0.1:" + std::to_string(sink_port) + " HTTP/1.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string head(19, '\0');  // "HTTP/1.1 200 OK\r\n\r\n"
  asio::read(socket, asio::buffer(head));
  if (head != "HTTP/1.1 200 OK\r\n\r\n") {
    std::cerr << "tunnel refused: " << head << "\n";
    std::exit(1);
  }
  return push(socket, total);
}

std::size_t body_bytes = 1024ull * 1024 * 1024;  // the large body of (c)

// Sends the large body after its head, in large writes.
asio::awaitable<boost::system::error_code> send_large_body(tcp::socket& socket, unsigned version) {
  std::string head = "HTTP/1." + std::to_string(version % 10) + " 200 OK\r\nContent-Type: application/octet-stream" +
                     "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
  std::vector<char> block(kBlockSize, 'x');
  for (std::size_t sent = 0; !ec && sent < body_bytes; sent += block.size()) {
    auto size = std::min(block.size(), body_bytes - sent);
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(block.data(), size), use_tuple);
  }
  co_return ec;
}

// A keep-alive origin server answering every request with a short page, "/large" with the large body, and
// a request with a body (read and dropped) with its length.
asio::awaitable<void> serve_origin(tcp::socket socket) {
  beast::flat_buffer buffer;
  // Only for request bodies, and left unfilled: wrk's requests have none, and a block cleared for each of
  // its connections would make the origin the bottleneck of the requests-per-second figure.
  std::unique_ptr<char[]> block;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    if (ec) co_return;
    std::size_t received = 0;
    while (!parser.is_done()) {
      if (!block) block = std::make_unique_for_overwrite<char[]>(kBlockSize);
      parser.get().body().data = block.get();
      parser.get().body().size = kBlockSize;
      std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, use_tuple);
      if (ec && ec != http::error::need_buffer) co_return;
      received += kBlockSize - parser.get().body().size;
    }
    auto& request = parser.get();
    if (request.target().ends_with("/large")) {
      if (co_await send_large_body(socket, request.version()) || !request.keep_alive()) co_return;
      continue;
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = received ? std::to_string(received) : "hello from the origin server\n";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, response, use_tuple);
    if (wec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_origin(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_origin(std::move(socket)), asio::detached);
  }
}

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char data[4096];
  while (std::size_t n = std::fread(data, 1, sizeof data, pipe)) out.append(data, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Requests per second that wrk reports for absolute-form requests to the origin through the proxy.
std::optional<double> wrk_rate(std::uint16_t proxy_port, std::uint16_t origin_port, int seconds,
                               const fs::path& dir) {
  fs::path script = dir / "absolute.lua";
  std::ofstream(script) << "wrk.path = \"http://127.0.0.1:" << origin_port << "/\"\n";
  // BENCH_CONNECTIONS: how many connections wrk keeps open (32 by default).
  const char* connections = std::getenv("BENCH_CONNECTIONS");
  auto out = run(std::string("wrk -t2 -c") + (connections ? connections : "32") + " -d" + std::to_string(seconds) +
                 "s -s " + script.string() + " http://127.0.0.1:" + std::to_string(proxy_port) + "/ 2>&1");
  if (!out) return std::nullopt;
  auto at = out->find("Requests/sec:");
  if (at == std::string::npos) return std::nullopt;
  if (out->find("Non-2xx") != std::string::npos || out->find("Socket errors") != std::string::npos) {
    std::cerr << *out;
  }
  return std::stod(out->substr(at + 13));
}

// Bytes per second curl reports for one transfer of the large body (`what`: download or upload).
double curl_speed(const std::string& options, const std::string& what) {
  auto out = run("curl -sS --noproxy '' -o /dev/null -w '%{speed_" + what + "}' " + options);
  return out ? std::atof(out->c_str()) : 0.0;
}

// (c): the large body each way and over HTTP/2, best of two each; a table of MiB/s and ratios.
std::string large_bodies(std::uint16_t proxy_port, std::uint16_t tiny_port, std::uint16_t origin_port,
                         const fs::path& dir) {
  fs::path file = dir / "upload";
  std::ofstream(file).close();
  fs::resize_file(file, body_bytes);  // sparse: reading it costs no disk
  std::string origin = "127.0.0.1:" + std::to_string(origin_port);
  std::string download = "http://" + origin + "/large";
  // Without "Expect:" curl would wait a second for an interim answer before a large upload.
  std::string upload = "-H 'Expect:' -T " + file.string() + " http://" + origin + "/upload";
  auto via = [](std::uint16_t port) { return "-x http://127.0.0.1:" + std::to_string(port) + " "; };
  auto best = [](auto measure) { return std::max(measure(), measure()) / (1024.0 * 1024.0); };
  struct Row {
    const char* name;
    std::string direct, proxy, tiny, what;
  };
  // HTTP/2 with prior knowledge to the proxy as if it were the origin; the authority names the origin.
  std::string h2 =
      "--http2-prior-knowledge --connect-to " + origin + ":127.0.0.1:" + std::to_string(proxy_port) + " ";
  std::vector<Row> rows = {
      {"HTTP/1.1 download", download, via(proxy_port) + download, via(tiny_port) + download, "download"},
      {"HTTP/1.1 upload", upload, via(proxy_port) + upload, via(tiny_port) + upload, "upload"},
      // The same download through a CONNECT tunnel (curl asks for one with -p): the relay with a real client.
      {"CONNECT download", download, "-p " + via(proxy_port) + download, "-p " + via(tiny_port) + download,
       "download"},
      {"HTTP/2 download", download, h2 + download, "", "download"},
      {"HTTP/2 upload", upload, h2 + upload, "", "upload"},
  };
  char line[256];
  std::snprintf(line, sizeof line, "large body, %zu MiB (MiB/s):\n%-18s %9s %9s %9s %9s %9s\n", body_bytes >> 20,
                "", "direct", "proxy", "tinyproxy", "/direct", "/tinyproxy");
  std::string table = line;
  for (const auto& row : rows) {
    double direct = best([&] { return curl_speed(row.direct, row.what); });
    double proxy = best([&] { return curl_speed(row.proxy, row.what); });
    double tiny = row.tiny.empty() ? 0.0 : best([&] { return curl_speed(row.tiny, row.what); });
    std::snprintf(line, sizeof line, "%-18s %9.1f %9.1f %9.1f %9.2f %9.2f\n", row.name, direct, proxy, tiny,
                  direct > 0 ? proxy / direct : 0.0, tiny > 0 ? proxy / tiny : 0.0);
    table += line;
  }
  return table;
}

bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1").has_value(); }

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, loopback(0));
  return probe.local_endpoint().port();
}

void wait_listening(std::uint16_t port) {
  asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(loopback(port), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  std::size_t megabytes = 2048;
  std::string parts = "abc";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--parts") parts = argv[i + 1];
    if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (option == "--megabytes") megabytes = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    if (option == "--body-megabytes") body_bytes = static_cast<std::size_t>(std::atoll(argv[i + 1])) << 20;
  }

  // The proxy as the proxy child runs it: an I/O context and thread per core, lookups on their own pool.
  sandbox::network::LookupPool lookups(sandbox::network::system_host_lookup());
  sandbox::network::IoContextPool workers(std::max(2u, std::thread::hardware_concurrency()));
  ValidatedPolicy policy;
  policy.default_action = sandbox::network::DefaultAction::Allow;
  auto context = sandbox::network::make_proxy_context(policy, lookups);
  if (!context) return std::cerr << context.error().message() << "\n", 1;
  auto ports = sandbox::network::start_proxy_listeners(workers, *context);
  if (!ports) return std::cerr << ports.error().message() << "\n", 1;

  auto part = [&parts](char name) { return parts.find(name) != std::string::npos; };

  // (a) tunnel against direct, best of three each.
  if (part('a')) {
    std::size_t total = megabytes * 1024 * 1024;
    Sink sink;
    BareRelay bare_relay(sink.port());
    double direct = 0, tunnel = 0, bare = 0;
    for (int round = 0; round < 3; ++round) {
      direct = std::max(direct, direct_throughput(sink.port(), total));
      tunnel = std::max(tunnel, tunnel_throughput(ports->http_port, sink.port(), total));
      bare = std::max(bare, direct_throughput(bare_relay.port(), total));
    }
    std::printf("direct loopback:  %10.1f MiB/s\n", direct);
    std::printf("CONNECT tunnel:   %10.1f MiB/s\n", tunnel);
    std::printf("bare relay:       %10.1f MiB/s\n", bare);
    std::printf("tunnel / direct:  %10.2f\n", tunnel / direct);
    std::printf("bare / direct:    %10.2f\n", bare / direct);
    std::printf("tunnel / bare:    %10.2f\n", tunnel / bare);
    std::fflush(stdout);
  }
  if (!part('b') && !part('c')) std::_Exit(0);

  // (b) forwarding against tinyproxy.
  if (!have("wrk") || !have("tinyproxy")) {
    std::printf("forwarding: skipped (wrk and tinyproxy are needed)\n");
    std::fflush(stdout);
    std::_Exit(0);  // the proxy's workers never return, as at the end
  }
  fs::path dir = fs::temp_directory_path() / ("tovel-proxy-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  asio::io_context origin_io;
  tcp::acceptor origin(origin_io, loopback(0));
  asio::co_spawn(origin_io, accept_origin(origin), asio::detached);
  std::vector<std::thread> origin_threads;
  for (int i = 0; i < 2; ++i) origin_threads.emplace_back([&origin_io] { origin_io.run(); });

  // Alike: loopback only, no via header, quiet log, enough connections for wrk's 32.
  std::uint16_t tiny_port = free_port();
  fs::path conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << tiny_port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 256\n"
                      << "LogLevel Critical\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
                      << "User nobody\nGroup nogroup\n";
  auto pid = run("tinyproxy -d -c " + conf.string() + " >/dev/null 2>&1 & echo $!");
  wait_listening(tiny_port);

  std::optional<double> ours, theirs;
  if (part('b')) {
    ours = wrk_rate(ports->http_port, origin.local_endpoint().port(), seconds, dir);
    theirs = wrk_rate(tiny_port, origin.local_endpoint().port(), seconds, dir);
  }
  std::string large = part('c') ? large_bodies(ports->http_port, tiny_port, origin.local_endpoint().port(), dir) : "";
  if (pid) run("kill " + *pid);
  origin_io.stop();
  for (auto& t : origin_threads) t.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (part('b')) {
    if (!ours || !theirs) {
      std::printf("forwarding: wrk failed\n");
      return 1;
    }
    std::printf("proxy forwarding: %10.0f requests/s\n", *ours);
    std::printf("tinyproxy:        %10.0f requests/s\n", *theirs);
    std::printf("proxy / tinyproxy:%10.2f\n", *ours / *theirs);
  }
  std::printf("%s", large.c_str());
  std::fflush(stdout);
  // The proxy serves until the process ends, as the proxy child does.
  std::_Exit(0);
}
