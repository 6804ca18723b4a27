#include "network/proxy.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/http1.h"
#include "network/http2.h"
#include "network/logging.h"
#include "network/proxy_child.h"
#include "network/proxy_error.h"
#include "network/socks.h"
#include "os_error.h"
#include "os_path.h"
#include "utf8.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// As the listening sockets of the system's own services do.
constexpr int kListenBacklog = 128;
// A failing accept (descriptor exhaustion, say) would otherwise spin a worker at full speed.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// What every HTTP/2 connection opens with; anything else is HTTP/1.1.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the first bytes either leave the HTTP/2 preface (HTTP/1.1, decided at the first byte that
// differs, so a short request is never held waiting for 24 bytes) or complete it.
asio::awaitable<void> serve_http_connection(tcp::socket socket, ProxyContext context) {
  // Responses are written as head and body; without this the body would wait for a delayed ACK.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string first;
  char chunk[kHttp2Preface.size()];
  for (;;) {
    std::size_t wanted = kHttp2Preface.size() - first.size();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, wanted), use_tuple);
    first.append(chunk, n);
    if (!kHttp2Preface.starts_with(first)) break;
    if (first.size() == kHttp2Preface.size()) {
      serve_http2_connection(std::move(socket), std::move(context));
      co_return;
    }
    if (ec) {
      if (first.empty()) co_return;
      break;
    }
  }
  co_await serve_http1_connection(std::move(socket), std::move(first), std::move(context));
}

const ListenerService kHttpListener{"HTTP proxy", serve_http_connection};
const ListenerService kSocksListener{"SOCKS5", serve_socks5_connection};

// A listener on 127.0.0.1 with a port of the system's choice. No address-reuse option: on Windows it would
// let another process take the same port over.
common::Result<tcp::acceptor> bind_loopback_listener(asio::io_context& io) {
  // On the plain executor: where connections get a strand each, it is made from this executor; a strand made
  // from a strand would put every connection on one.
  tcp::acceptor acceptor(io.get_executor());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return common::fail(io_error_text(ec));
  return acceptor;
}

common::Status read_error(PolicyLoadErrorKind kind, const std::string& path) {
  // Only the final name, sanitised, and a digest of the whole path: the path itself may say more about the
  // user than the launcher should print.
  std::string_view text = path;
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  auto slash = text.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.size() == 2 && name[1] == ':') name = {};  // a drive alone
  std::string label = (name.empty() || name == ".." || !common::is_valid_utf8(name)) ? "policy.json"
                                                                                       : std::string(name);
  std::string detail = sanitize_label(label) + " (hash=" + sha256_hex(common::utf8_lossy(path)) + ")";
  return common::fail(proxy_error(ProxyErrorKind::Policy, policy_load_error(kind, detail).message()));
}

// A peer that resets its connection while a splice or write to it is under way, or a launcher that closes
// the pipe of the handshake, would otherwise end the whole process with SIGPIPE: writes to a closed socket or
// pipe are errors of that one write. And every tunnel holds a few descriptors, so the soft limit (often
// 1,024) would refuse clients long before the hard limit the system allows.
void prepare_process_for_serving() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace

common::Result<ProxyContext> make_proxy_context(const ValidatedPolicy& policy, LookupPool& lookups) {
  ProxyContext context;
  context.session_id = make_session_id();
  auto compiled = compile_network_policy(policy.deny, policy.allow, policy.default_action);
  if (!compiled) return common::fail(proxy_error(ProxyErrorKind::Policy, compiled.error().message()));
  context.compiled_policy = std::make_shared<const CompiledPolicy>(std::move(*compiled));
  context.decision_log = open_decision_log(policy.logging.decision_log_path, context.session_id);
  context.lookups = &lookups;
  context.lookup_share = lookups.new_share();
  context.own_listeners = std::make_shared<OwnListeners>();
  context.head_budget = std::make_shared<HeadBudget>();
  context.download_budget = std::make_shared<DownloadBudget>();
  return context;
}

ConnectionPlacement IoContextPool::placement() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& context : contexts_) executors.push_back(context->get_executor());
  return ConnectionPlacement(std::move(executors));
}

asio::any_io_executor ConnectionPlacement::next(const asio::any_io_executor& listener_executor) {
  if (contexts_.empty()) return asio::make_strand(listener_executor);
  return contexts_[next_++ % contexts_.size()];
}

IoContextPool::IoContextPool(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    // Run by one thread: the context can leave out the locking that several threads would need.
    contexts_.push_back(std::make_unique<asio::io_context>(/*concurrency_hint=*/1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = *context] {
      // The last line of defence: an exception thrown from inside a completion handler abandons the
      // operation it came from (and the connection waiting on it), never the thread and the listeners.
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

IoContextPool::~IoContextPool() {
  stop();
  join();
}

void IoContextPool::stop() {
  work_.clear();
  for (auto& context : contexts_) context->stop();
}

void IoContextPool::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

namespace {

common::Result<BoundPorts> start_listeners(asio::io_context& io, ConnectionPlacement placement,
                                           const ProxyContext& context) {
  prepare_process_for_serving();
  auto socks = bind_loopback_listener(io);
  if (!socks) return common::fail(proxy_error(ProxyErrorKind::Io, "SOCKS IO error: " + socks.error().message()));
  auto http = bind_loopback_listener(io);
  if (!http) return common::fail(proxy_error(ProxyErrorKind::Io, http.error().message()));
  BoundPorts ports{http->local_endpoint().port(), socks->local_endpoint().port()};
  context.own_listeners->http_port = ports.http_port;
  context.own_listeners->socks_port = ports.socks_port;
  auto socks_executor = socks->get_executor();
  asio::co_spawn(socks_executor, run_accept_loop(std::move(*socks), context, kSocksListener, placement),
                 asio::detached);
  auto http_executor = http->get_executor();
  asio::co_spawn(http_executor, run_accept_loop(std::move(*http), context, kHttpListener, placement), asio::detached);
  return ports;
}

}  // namespace

common::Result<BoundPorts> start_proxy_listeners(asio::io_context& io, const ProxyContext& context) {
  return start_listeners(io, ConnectionPlacement(), context);
}

common::Result<BoundPorts> start_proxy_listeners(IoContextPool& pool, const ProxyContext& context) {
  return start_listeners(pool.first(), pool.placement(), context);
}

asio::awaitable<void> run_accept_loop(tcp::acceptor acceptor, ProxyContext context, ListenerService service,
                                      ConnectionPlacement placement) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(placement.next(acceptor.get_executor()), use_tuple);
    if (ec) {
      std::cerr << "sandbox: " + std::string(service.name) + " accept error: " + io_error_text(ec) + "\n";
      asio::steady_timer pause(acceptor.get_executor(), kAcceptErrorPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, service.serve(std::move(socket), context_for_connection(context)), end_connection_task);
  }
}

common::Status write_proxy_handshake(std::uint16_t http_port, std::uint16_t socks_port) {
  std::string line = "OK " + std::to_string(http_port) + " " + std::to_string(socks_port) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    return common::fail(proxy_error(ProxyErrorKind::Io, common::last_os_error_text()));
  }
  if (std::fflush(stdout) != 0) return common::fail(proxy_error(ProxyErrorKind::Io, common::last_os_error_text()));
  return {};
}

common::Status run_proxy_server(ValidatedPolicy policy, IoContextPool& pool, LookupPool& lookups) {
  auto context = make_proxy_context(policy, lookups);
  if (!context) return common::fail(std::move(context.error()));
  auto ports = start_proxy_listeners(pool, *context);
  if (!ports) return common::fail(std::move(ports.error()));
  return write_proxy_handshake(ports->http_port, ports->socks_port);
}

common::Status serve_proxy(ValidatedPolicy policy) {
  bind_to_launcher_lifetime();
  LookupPool lookups(system_host_lookup());
  IoContextPool workers(std::max(2u, std::thread::hardware_concurrency()));
  auto started = run_proxy_server(std::move(policy), workers, lookups);
  if (!started) {
    workers.stop();
    workers.join();
    return started;
  }
  // Serving goes on until the process is ended from outside.
  workers.join();
  return {};
}

common::Status run_proxy_from_policy_json(std::string_view json) {
  auto policy = parse_network_policy(json);
  if (!policy) return common::fail(proxy_error(ProxyErrorKind::Policy, policy.error().message()));
  return serve_proxy(std::move(*policy));
}

common::Status run_proxy_from_policy_file(const std::string& path) {
  std::filesystem::path file = common::os_path(path);
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) return read_error(PolicyLoadErrorKind::NotFound, path);
  if (std::filesystem::is_directory(status)) return read_error(PolicyLoadErrorKind::Unreadable, path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return read_error(PolicyLoadErrorKind::Unreadable, path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !common::is_valid_utf8(text)) return read_error(PolicyLoadErrorKind::Unreadable, path);
  return run_proxy_from_policy_json(text);
}

}  // namespace sandbox::network
