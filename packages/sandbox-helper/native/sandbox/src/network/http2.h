// The proxy service on an HTTP/2 client connection (one that opened with the connection preface): every
// stream is a request of its own, plain requests forwarded upstream over HTTP/1.1, CONNECT streams relayed
// with flow control so that neither side is buffered without bound.
//
//   co_await network::serve_http2_connection(std::move(socket), context);   // after the 24-byte preface
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/connection_context.h"

namespace sandbox::network {

// `socket` has delivered the connection preface and nothing more.
boost::asio::awaitable<void> serve_http2_connection(boost::asio::ip::tcp::socket socket, ProxyContext context);

}  // namespace sandbox::network
