// HTTP/1.1 messages as the proxy reads and writes them on either side, its clients' and its upstreams': the
// bounds of a head and of a body's framing, the reading of a head within them, and the pieces a body goes on in.
//
//   BoundedRequestParser parser;
//   parser.header_limit(kHeaderLimit);
//   parser.field_limit(kFieldLimit);
//   auto share = context.head_budget->share();
//   auto ec = co_await network::read_head(socket, buffer, parser, share);   // kHeadsBusy: no room in the total
//   network::shrink_after_head(buffer);
//   network::prepare_for_body(buffer);                                     // before the body is read
//   co_await network::write_body_piece(to, piece, /*chunked=*/true);
//
// Why in one place: a head, a chunk line or a trailer section is read within the same bounds whether a client
// or an upstream sends it, and bounds kept in two copies come apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "network/bounded_parser.h"
#include "network/head_budget.h"
#include "network/proxy_request.h"

namespace sandbox::network {

// The bounds of one connection and direction. Its heads also draw on the process's total
// (network/head_budget.h).
//
// Per head, request or response: far above what browsers and package managers send (large cookies, long
// signed URLs), still a bound.
inline constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Per head: what Apache httpd and Envoy accept from a client by default, so no client can count on more. A
// field costs some 80 bytes beyond its text in each copy of the head; bounded so, a head of many tiny fields
// costs a few kilobytes more than its size instead of twenty times it.
inline constexpr std::size_t kFieldLimit = 100;
// A head is read in steps of this many bytes (what the library reads at a time); each step past
// kHeadAllowance needs room in the process's total.
inline constexpr std::size_t kHeadReadStep = 64 * 1024;
// Per connection and direction, outside heads: the most the read buffer in front of a parser holds, and so
// the longest chunk-size line (with its extensions) or trailer section; a longer one is a 400 (request) or a
// broken-off response. The library reads at most this much at a time, so bodies move no slower for it.
inline constexpr std::size_t kFramingLimit = 64 * 1024;

// The error of a head refused for want of room in the process's total.
inline constexpr auto kHeadsBusy = boost::asio::error::no_buffer_space;
inline constexpr std::string_view kHeadsBusyText = "proxy busy: too many request and response heads in flight";
// The answer to a client whose request or response head found no room: 503 with kHeadsBusyText.
PlainResponse busy_response();

// Reads one message head into `parser`, charging what the buffer may hold to `share` as it grows: up to
// kHeadAllowance at once, then in steps of kHeadReadStep up to kHeaderLimit. Bytes after the head stay in the
// buffer. Errors are the parser's, http::error::bad_line_ending (a line that ends with LF alone, on which the
// library would wait for a CR LF CR LF that never comes), http::error::end_of_stream before the first byte,
// and kHeadsBusy.
template <bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_head(boost::asio::ip::tcp::socket& socket,
                                                            boost::beast::flat_buffer& buffer,
                                                            BoundedParser<isRequest>& parser, HeadBudget::Share& share);

// After a head: the buffer holds only what came after it (from a read of at most kHeadReadStep) and keeps no
// room from the head; before a body it gets the framing bound.
void shrink_after_head(boost::beast::flat_buffer& buffer);
// Before a body is read: the framing bound, and room for a whole read of it.
void prepare_for_body(boost::beast::flat_buffer& buffer);

// One piece of a body as it goes on: a chunk of its own, or the bytes as they are. An empty piece is never
// written: as a chunk it would be the last one.
boost::asio::awaitable<boost::system::error_code> write_body_piece(boost::asio::ip::tcp::socket& to,
                                                                   std::span<const char> piece, bool chunked);
// The end of a chunked body, with `trailers` as its trailer section. Fields that only make sense for one hop,
// or that would frame or route the message, are left out.
boost::asio::awaitable<boost::system::error_code> write_last_chunk(boost::asio::ip::tcp::socket& to,
                                                                   std::span<const HeaderField> trailers = {});

}  // namespace sandbox::network
