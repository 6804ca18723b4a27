#include "network/tunnel.h"

#include <array>
#include <iostream>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/proxy_error.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Large enough that a tunnel moves bulk data at close to the speed of a direct loopback connection; one per
// direction of every tunnel.
constexpr std::size_t kRelayBufferSize = 256 * 1024;

// One direction: reads whatever is ready and writes all of it; at end of stream half-closes the writer.
// The sockets are non-blocking and are tried directly first: the runtime is asked to wait only when a
// socket has nothing to give or no room, which spares bulk transfers a scheduling round per read and write.
asio::awaitable<std::optional<std::string>> copy_one_way(tcp::socket& from, tcp::socket& to) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kRelayBufferSize);
  for (;;) {
    boost::system::error_code read_ec;
    std::size_t n = from.read_some(asio::buffer(buffer.get(), kRelayBufferSize), read_ec);
    if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
      auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
      if (wait_ec) co_return io_error_text(wait_ec);
      continue;
    }
    for (std::size_t done = 0; done < n;) {
      boost::system::error_code write_ec;
      done += to.write_some(asio::buffer(buffer.get() + done, n - done), write_ec);
      if (write_ec == asio::error::would_block || write_ec == asio::error::try_again) {
        auto [wait_ec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
        if (wait_ec) co_return io_error_text(wait_ec);
      } else if (write_ec) {
        co_return io_error_text(write_ec);
      }
    }
    if (read_ec == asio::error::eof) {
      boost::system::error_code shut;
      to.shutdown(tcp::socket::shutdown_send, shut);
      if (shut && shut != asio::error::not_connected) co_return io_error_text(shut);
      co_return std::nullopt;
    }
    if (read_ec) co_return io_error_text(read_ec);
  }
}

}  // namespace

asio::ip::address to_asio_address(const IpAddress& address) {
  if (address.family == IpFamily::V4) {
    return asio::ip::address_v4(
        asio::ip::address_v4::bytes_type{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

asio::awaitable<ConnectResult> connect_to_addresses(std::span<const IpAddress> addresses, std::uint16_t port) {
  ConnectResult result;
  if (addresses.empty()) {
    result.error = "could not resolve to any address";
    result.code = asio::error::host_not_found;
    co_return result;
  }
  auto executor = co_await asio::this_coro::executor;
  for (const auto& address : addresses) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(to_asio_address(address), port), use_tuple);
    if (!ec) {
      // Heads and bodies are written separately; without this the second write waits for a delayed ACK.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      result.socket.emplace(std::move(socket));
      result.error.clear();
      result.code = {};
      co_return result;
    }
    result.error = io_error_text(ec);
    result.code = ec;
  }
  co_return result;
}

asio::awaitable<std::optional<std::string>> relay_both_ways(tcp::socket& a, tcp::socket& b) {
  // Both directions run side by side; the first error cancels the other one.
  std::optional<std::string> first_error;
  auto direction = [&first_error, &a, &b](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
    auto error = co_await copy_one_way(from, to);
    if (error && !first_error) {
      first_error = std::move(error);
      boost::system::error_code ignored;
      a.cancel(ignored);
      b.cancel(ignored);
    }
  };
  co_await (direction(a, b) && direction(b, a));
  co_return first_error;
}

asio::awaitable<void> run_connect_tunnel(tcp::socket client, std::string pending, tcp::socket target,
                                         std::string session_id) {
  std::optional<std::string> error;
  for (tcp::socket* socket : {&client, &target}) {
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    if (ec && !error) error = io_error_text(ec);
  }
  if (!error && !pending.empty()) {
    auto [ec, n] = co_await asio::async_write(target, asio::buffer(pending), use_tuple);
    if (ec) error = io_error_text(ec);
  }
  if (!error) error = co_await relay_both_ways(client, target);
  if (error) {
    std::cerr << "sandbox: CONNECT tunnel error (session=" + session_id + "): " +
                     proxy_error(ProxyErrorKind::Request, *error).message() + "\n";
  }
}

}  // namespace sandbox::network
