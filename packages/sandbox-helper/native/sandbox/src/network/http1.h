// The proxy service on an HTTP/1.1 client connection: plain requests forwarded upstream over HTTP/1.1 with
// their bodies streamed both ways, CONNECT turned into a tunnel, refusals answered with the block page.
//
//   co_await network::serve_http1_connection(std::move(socket), std::move(first_bytes), context);
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/connection_context.h"

namespace sandbox::network {

// Serves requests one after the other until the client closes, a request cannot be parsed, or the
// connection becomes a tunnel. `first_bytes` were read before the protocol was known.
boost::asio::awaitable<void> serve_http1_connection(boost::asio::ip::tcp::socket socket, std::string first_bytes,
                                                    ProxyContext context);

}  // namespace sandbox::network
