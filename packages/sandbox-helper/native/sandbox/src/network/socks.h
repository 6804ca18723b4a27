// The SOCKS5 side of the proxy child. The listener is bound by the start-up; what is served behind it lives
// here.
//
//   boost::asio::co_spawn(strand, network::run_socks5_accept_loop(std::move(acceptor), context), detached);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/proxy.h"

namespace sandbox::network {

// Accepts SOCKS5 clients until the process ends. For now every client is accepted and closed at once.
boost::asio::awaitable<void> run_socks5_accept_loop(boost::asio::ip::tcp::acceptor acceptor, ProxyContext context);

}  // namespace sandbox::network
