// The SOCKS5 side of the proxy child (no authentication, CONNECT only, IPv4, domain and IPv6 destinations).
// The listener is bound by the start-up; what is served behind it lives here.
//
//   boost::asio::co_spawn(strand, network::run_socks5_accept_loop(std::move(acceptor), context), detached);
//   auto step = network::parse_socks5_request(bytes);   // pure: NeedBytes, a SocksRequest, or a SocksError
//   auto reply = network::socks_reply(SocksReply::NotAllowed, request.address_bytes);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "network/proxy.h"
#include "network/socks_codec.h"

namespace sandbox::network {

// ATYP 1 with four bytes or ATYP 4 with sixteen, then the port big-endian.
Bytes encode_socks_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The whole exchange with one client: greeting, request, decision and its record, then a refusal or the
// connection and the relay. The error's message is the SocksError display text.
boost::asio::awaitable<common::Status> handle_socks5_client(boost::asio::ip::tcp::socket client,
                                                            ProxyContext context);

// Accepts SOCKS5 clients until the process ends; each client is served in a task of its own, where
// `placement` puts it, and its failure is one line on standard error.
boost::asio::awaitable<void> run_socks5_accept_loop(boost::asio::ip::tcp::acceptor acceptor, ProxyContext context,
                                                    ConnectionPlacement placement = {});

}  // namespace sandbox::network
