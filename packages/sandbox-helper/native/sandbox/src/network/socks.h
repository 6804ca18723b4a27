// The SOCKS5 side of the proxy child (no authentication, CONNECT only, IPv4, domain and IPv6 destinations).
// The listener is bound by the start-up; what is served behind it lives here.
//
//   co_await network::serve_socks5_connection(std::move(socket), context);   // what the SOCKS5 listener serves
//   auto step = network::parse_socks5_request(bytes);   // pure: NeedBytes, a SocksRequest, or a SocksError
//   auto reply = network::socks_reply(SocksReply::NotAllowed, request.address_bytes);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "network/connection_context.h"
#include "network/socks_codec.h"

namespace sandbox::network {

// ATYP 1 with four bytes or ATYP 4 with sixteen, then the port big-endian.
Bytes encode_socks_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The whole exchange with one client: greeting, request, decision and its record, then a refusal or the
// connection and the relay. The error's message is the SocksError display text. Awaited from a strand (or a
// context run by one thread), as every connection is: its waits run side by side and rely on that.
boost::asio::awaitable<common::Status> handle_socks5_client(boost::asio::ip::tcp::socket client,
                                                            ProxyContext context);

// One client's task: handle_socks5_client, and its failure as one line on standard error.
boost::asio::awaitable<void> serve_socks5_connection(boost::asio::ip::tcp::socket client, ProxyContext context);

}  // namespace sandbox::network
