// Connecting to a decided destination, and the byte relay of a CONNECT tunnel.
//
//   auto conn = co_await network::connect_to_addresses(decision.connect_addresses, port);
//   if (!conn.socket) return bad_gateway_response("Failed to connect to target: " + conn.error);
//   co_await network::run_connect_tunnel(std::move(client), leftover, std::move(*conn.socket), session_id);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/address.h"

namespace sandbox::network {

boost::asio::ip::address to_asio_address(const IpAddress& address);

struct ConnectResult {
  std::optional<boost::asio::ip::tcp::socket> socket;
  std::string error;  // the last attempt's I/O error text, or "could not resolve to any address"
  boost::system::error_code code;
};

// Tries each address with `port` in order and keeps the first connection that stands. The addresses are the
// ones the policy decided on; the name is never looked up again.
boost::asio::awaitable<ConnectResult> connect_to_addresses(std::span<const IpAddress> addresses, std::uint16_t port);

// Relays both ways until both sides have ended, passing each end of stream on as a half-close. `pending` are
// bytes the client sent after its CONNECT request and that reach the target first. The first error ends the
// tunnel with one line on standard error.
boost::asio::awaitable<void> run_connect_tunnel(boost::asio::ip::tcp::socket client, std::string pending,
                                                boost::asio::ip::tcp::socket target, std::string session_id);

// The one standard-error line of a tunnel that ended with an error (or never started).
void report_tunnel_error(const std::string& session_id, const std::string& error);

// Text of a tunnel whose client went away before the tunnel took its connection over.
inline constexpr std::string_view kTunnelNotStarted = "operation was canceled: upgrade expected but not completed";

// Without waiting: whether the peer has reset `socket` (or it failed otherwise). An end of stream is not a
// reset: a peer that has half-closed may still wait for what it asked for. Leaves the socket non-blocking, as
// a relay needs it.
bool peer_has_reset(boost::asio::ip::tcp::socket& socket);

// How a relay moves the bytes: through buffers of its own (everywhere), or from socket to socket inside the
// kernel (Linux; elsewhere the buffered way is taken). Both behave the same to the two peers.
enum class RelayMethod : std::uint8_t { Buffered, Spliced };

// The fastest method this platform has.
RelayMethod preferred_relay_method();

// The relay alone, on two non-blocking sockets, awaited from a strand (or a one-thread runtime): the error
// text of the first failure, or nothing when both directions ended cleanly. The first failure ends both
// directions. Each direction holds at most one relay buffer's worth of bytes.
boost::asio::awaitable<std::optional<std::string>> relay_both_ways(
    boost::asio::ip::tcp::socket& a, boost::asio::ip::tcp::socket& b,
    RelayMethod method = preferred_relay_method());

// Moves exactly `length` bytes from `from` to `to` (a message body of known length), by `method`, holding at
// most one relay buffer's worth, and adds what it moved to `*moved` as it goes (when given); an end of stream
// before the last byte is the error kEndedEarly. Awaited from the sockets' strand; leaves both non-blocking.
boost::asio::awaitable<std::optional<std::string>> relay_exactly(boost::asio::ip::tcp::socket& from,
                                                                 boost::asio::ip::tcp::socket& to, std::uint64_t length,
                                                                 std::uint64_t* moved = nullptr,
                                                                 RelayMethod method = preferred_relay_method());

// A message that ended before its framing said it would.
inline constexpr std::string_view kEndedEarly = "connection closed before message completed";

}  // namespace sandbox::network
