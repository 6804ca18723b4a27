// The proxy service on an HTTP/2 client connection (one that opened with the connection preface): every
// stream is a request of its own, plain requests forwarded upstream over HTTP/1.1, CONNECT streams relayed
// with flow control so that neither side is buffered without bound.
//
//   network::serve_http2_connection(std::move(socket), context);   // after the 24-byte preface; returns at once
//
// The connection is served by handlers on the socket's executor that own it, not by a coroutine the caller
// awaits: an idle connection then holds no coroutine frames, only its session (network/http2.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "network/connection_context.h"

namespace sandbox::network {

// `socket` has delivered the connection preface and nothing more. Starts serving it and returns; the connection
// ends by itself, when its client or the session ends it.
void serve_http2_connection(boost::asio::ip::tcp::socket socket, ProxyContext context);

}  // namespace sandbox::network
