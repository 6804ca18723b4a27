// The proxy child: loads the network policy, binds the HTTP proxy and SOCKS5 listeners on 127.0.0.1,
// announces "OK <http> <socks>" and serves HTTP/1.1, HTTP/2 and CONNECT until the process ends.
//
//   return network::run_proxy_from_policy_json(json) ? 0 : 1;   // blocks while serving
//   // in-process, for tests: bind on a running io_context and talk to the returned ports
//   network::LookupPool lookups(fake_lookup);
//   auto ctx = network::make_proxy_context(policy, lookups);
//   auto ports = network::start_proxy_listeners(io, *ctx);     // ports->http_port, ports->socks_port
//   // or as the proxy child serves: one context and one thread per core
//   network::IoContextPool workers(std::thread::hardware_concurrency());
//   auto ports = network::start_proxy_listeners(workers, *ctx);
//
// Why a pool of contexts and not one context run by every thread: a connection's completions (its client
// socket, its upstream sockets, its streams' wake-ups) then all run on one thread, and no completion hands
// a connection over to another thread; on HTTP/2, where every piece of a body passes between a stream and the
// connection's writer, such hand-overs cost more than the copying did.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "network/connection_context.h"
#include "network/lookup_pool.h"
#include "network/policy.h"

namespace sandbox::network {

struct BoundPorts {
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
};

// Where each accepted connection runs. Default: a strand of its own on the listener's context (one context
// run by several threads, as the tests do). Given the contexts of an IoContextPool: each in turn, without a
// strand, since each of them runs on one thread.
class ConnectionPlacement {
 public:
  ConnectionPlacement() = default;
  explicit ConnectionPlacement(std::vector<boost::asio::any_io_executor> contexts)
      : contexts_(std::move(contexts)) {}
  boost::asio::any_io_executor next(const boost::asio::any_io_executor& listener_executor);

 private:
  std::vector<boost::asio::any_io_executor> contexts_;
  std::size_t next_ = 0;
};

// What one listener serves: its name in the line of a failed accept, and the task of each connection.
struct ListenerService {
  std::string_view name;  // "HTTP proxy", "SOCKS5"
  boost::asio::awaitable<void> (*serve)(boost::asio::ip::tcp::socket socket, ProxyContext context);
};

// Accepts until the process ends. Each connection is served in a task of its own, where `placement` puts it,
// with a context of its own (context_for_connection); whatever escapes the task ends that connection alone. A
// failed accept is one line on standard error, then a pause.
boost::asio::awaitable<void> run_accept_loop(boost::asio::ip::tcp::acceptor acceptor, ProxyContext context,
                                             ListenerService service, ConnectionPlacement placement = {});

// The proxy's I/O runtime: `count` contexts (at least one), each run by one thread of its own until the pool
// is stopped. A handler that throws abandons the operation it came from, never the thread. Stops and joins
// on destruction.
class IoContextPool {
 public:
  explicit IoContextPool(unsigned count);
  ~IoContextPool();
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  // Where the listeners accept.
  boost::asio::io_context& first() { return *contexts_.front(); }
  ConnectionPlacement placement() const;
  // Returns once every thread has ended: after stop(), or never.
  void join();
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Session id, compiled policy (its first bad pattern fails with "proxy policy error: invalid pattern: ...")
// and the decision log (which reports on standard error when its file cannot be opened, and goes on).
common::Result<ProxyContext> make_proxy_context(const ValidatedPolicy& policy, LookupPool& lookups);

// Binds the SOCKS5 listener, then the HTTP listener, both on 127.0.0.1 with system-chosen ports and without
// address reuse, and starts their accept loops on `io`. Returns once both loops run. Natively it first makes
// the process fit to serve: SIGPIPE ignored, the descriptor soft limit raised to the hard limit. Errors are
// "proxy io error: ..." ("proxy io error: SOCKS IO error: ..." for the SOCKS5 side).
common::Result<BoundPorts> start_proxy_listeners(boost::asio::io_context& io, const ProxyContext& context);
// The same with the listeners on the pool's first context and the connections dealt out over all of them.
common::Result<BoundPorts> start_proxy_listeners(IoContextPool& pool, const ProxyContext& context);

// "OK <http> <socks>\n" on standard output, flushed.
common::Status write_proxy_handshake(std::uint16_t http_port, std::uint16_t socks_port);

// Context, listeners, handshake; then the threads of `pool` serve. Returns right after the handshake.
common::Status run_proxy_server(ValidatedPolicy policy, IoContextPool& pool, LookupPool& lookups);

// Builds the runtime (one I/O context and thread per core, a pool for blocking lookups), runs run_proxy_server and serves until the
// process ends; returns only on a start-up failure.
common::Status serve_proxy(ValidatedPolicy policy);

// The proxy-mode entries: the policy as JSON text, or read from a file (a failure to read names the file
// only by its sanitised final name and the digest of the path).
common::Status run_proxy_from_policy_json(std::string_view json);
common::Status run_proxy_from_policy_file(const std::string& path);

}  // namespace sandbox::network
