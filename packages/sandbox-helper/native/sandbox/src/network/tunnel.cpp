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
constexpr std::size_t kRelayBufferSize = 64 * 1024;

// One direction: reads whatever is ready and writes all of it; at end of stream half-closes the writer.
asio::awaitable<std::optional<std::string>> copy_one_way(tcp::socket& from, tcp::socket& to) {
  auto buffer = std::make_unique<std::array<char, kRelayBufferSize>>();
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(*buffer), use_tuple);
    if (n > 0) {
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer->data(), n), use_tuple);
      if (write_ec) co_return io_error_text(write_ec);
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
  if (!pending.empty()) {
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
