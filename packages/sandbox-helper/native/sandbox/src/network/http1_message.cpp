#include "network/http1_message.h"
#include "unicode.h"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Whether a line of `bytes`, all of them head bytes, ends with LF alone; `from` bytes are known to hold
// none. The library ends lines at CR LF only, and on such a head it waits for a CR LF CR LF that never comes.
// A LF first in the buffer follows the CR LF of a line the parser has taken, or nothing.
bool has_bare_line_feed(std::string_view bytes, std::size_t from) {
  for (auto at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return true;
  }
  return false;
}

}  // namespace

PlainResponse busy_response() { return {503, std::string(kHeadsBusyText)}; }

template <bool isRequest>
asio::awaitable<boost::system::error_code> read_head(tcp::socket& socket, beast::flat_buffer& buffer,
                                                     BoundedParser<isRequest>& parser, HeadBudget::Share& share) {
  std::size_t checked = 0;
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (parser.is_header_done() || ec != http::error::need_more) co_return ec;
      // The parser takes a head whole, or its start line alone: the buffer holds unfinished head bytes only.
      std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (has_bare_line_feed(bytes, used < checked ? checked - used : 0)) co_return http::error::bad_line_ending;
      checked = bytes.size();
      if (bytes.size() >= kHeaderLimit) co_return http::error::header_limit;
    }
    std::size_t room = buffer.size() < kHeadAllowance
                           ? kHeadAllowance
                           : std::min<std::size_t>(buffer.size() + kHeadReadStep, kHeaderLimit);
    if (!share.grow_to(std::max(share.size(), room))) co_return kHeadsBusy;
    // The buffer never holds more than is charged, a copy on growth included.
    buffer.max_size(room);
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room - buffer.size()), use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

template asio::awaitable<boost::system::error_code> read_head<true>(tcp::socket&, beast::flat_buffer&,
                                                                    BoundedParser<true>&, HeadBudget::Share&);
template asio::awaitable<boost::system::error_code> read_head<false>(tcp::socket&, beast::flat_buffer&,
                                                                     BoundedParser<false>&, HeadBudget::Share&);

void shrink_after_head(beast::flat_buffer& buffer) {
  buffer.shrink_to_fit();
  buffer.max_size(std::max(buffer.size(), kFramingLimit));
}

void prepare_for_body(beast::flat_buffer& buffer) {
  buffer.max_size(std::max(buffer.size(), kFramingLimit));
  // The library reads no more than the buffer's free room at a time, and the room left after a head is a few
  // hundred bytes, which made a body cost one read call per few hundred bytes.
  buffer.reserve(kFramingLimit);
}

asio::awaitable<boost::system::error_code> write_body_piece(tcp::socket& to, std::span<const char> piece,
                                                            bool chunked) {
  if (piece.empty()) co_return boost::system::error_code{};
  auto bytes = asio::buffer(piece.data(), piece.size());
  if (chunked) {
    auto [ec, n] = co_await asio::async_write(to, http::make_chunk(bytes), use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(to, bytes, use_tuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> write_last_chunk(tcp::socket& to, std::span<const HeaderField> trailers) {
  std::string text = "0\r\n";
  for (const auto& f : trailers) {
    if (is_hop_by_hop_field(f.name, {}) || common::equals_ascii_ignoring_case(f.name, "content-length") || common::equals_ascii_ignoring_case(f.name, "host")) {
      continue;
    }
    text += f.name + ": " + f.value + "\r\n";
  }
  text += "\r\n";
  auto [ec, n] = co_await asio::async_write(to, asio::buffer(text), use_tuple);
  co_return ec;
}

}  // namespace sandbox::network
