// One forwarded request and its answer on an HTTP/1.1 connection to the upstream, as both HTTP front ends
// carry a plain request: the head built from the forwarded request with the body's framing, the body sent on in
// pieces, then the answer read within the proxy's bounds (network/http1_message.h), interim answers handed out
// as they come, its hop-by-hop fields left out, and its body read on in pieces.
//
//   UpstreamExchange upstream(socket, *context.head_budget);
//   co_await upstream.send_head(std::move(*admitted.forward), RequestFraming::chunked());
//   co_await upstream.send_piece(piece);  ...  co_await upstream.send_end(trailers);
//   auto answer = co_await upstream.read_final_head(head_request, &pass_interim_on);
//   ... the client gets answer.head ...;  upstream.release_head();
//   while (!upstream.body_done()) { auto piece = co_await upstream.read_piece(room); ... }
//
// Why one: the front ends differ in how they talk to their clients, never in how they talk to the upstream, and
// two copies of this side had come to read answers within different bounds and to hold slow bodies back
// differently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "network/bounded_parser.h"
#include "network/head_budget.h"
#include "network/proxy_request.h"

namespace sandbox::network {

// How the request's body is framed upstream, set from what the client said of it.
struct RequestFraming {
  enum class Kind : std::uint8_t { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // Length only

  static RequestFraming none() { return {}; }
  static RequestFraming of_length(std::uint64_t length) { return {Kind::Length, length}; }
  static RequestFraming chunked() { return {Kind::Chunked, 0}; }
};

// An answer's head as the upstream sent it, its hop-by-hop fields left out.
struct ResponseHead {
  unsigned status = 0;  // by number: the library's enumeration has no name for codes such as 420
  std::string reason;
  std::vector<HeaderField> fields;      // end to end, in order; Content-Length among them as sent
  bool bodiless = false;                // no body follows whatever the fields say: HEAD, 101, 204, 304
  bool body_done = false;               // nothing of a body is left to read (bodiless, or an empty body)
  std::optional<std::uint64_t> length;  // the body's length, when it is framed by one (not chunked)
};

// 1xx but 101: an answer that another follows. A 101 ends HTTP/1.1 on the upstream connection; what follows
// it is no answer.
bool is_interim_status(unsigned status);

// The text of an exchange that failed: a message that ended before its framing said it would is kEndedEarly,
// anything else the I/O error's text.
std::string exchange_error_text(const boost::system::error_code& ec);

class UpstreamExchange {
 public:
  // `upstream` is connected to the decided destination; both outlive the exchange.
  UpstreamExchange(boost::asio::ip::tcp::socket& upstream, HeadBudget& budget);
  ~UpstreamExchange();
  UpstreamExchange(const UpstreamExchange&) = delete;
  UpstreamExchange& operator=(const UpstreamExchange&) = delete;

  // The head of `forward` on the request line's origin form, HTTP/1.1, with the body framed as `framing`.
  boost::asio::awaitable<boost::system::error_code> send_head(ForwardRequest forward, RequestFraming framing);
  // A piece of the body, framed as the head said (an empty one is never written).
  boost::asio::awaitable<boost::system::error_code> send_piece(std::span<const char> piece);
  // The end of a chunked body, with `trailers` as its trailer section; nothing for any other framing.
  boost::asio::awaitable<boost::system::error_code> send_end(std::span<const HeaderField> trailers = {});

  struct FinalHead {
    enum class Failure : std::uint8_t {
      None,
      Unreadable,  // `error` says why
      Busy,        // no room for the head in the process's total; `error` is kHeadsBusyText
      Stopped,     // an interim answer could not be passed on
    };
    Failure failure = Failure::None;
    ResponseHead head;
    std::string error;
  };
  // Passes an interim answer on; false ends the exchange.
  using InterimHandler = std::function<boost::asio::awaitable<bool>(const ResponseHead&)>;

  // Reads answers until the final one, handing each interim answer to `*interim` (without one: dropped). Each
  // head holds its bytes in the process's total until the next is read, or until release_head().
  boost::asio::awaitable<FinalHead> read_final_head(bool head_request, const InterimHandler* interim = nullptr);
  // The final head has been passed on: its bytes go back to the process's total.
  void release_head();

  bool body_done() const;
  // What one read of the body gave into `room` (it is passed on as it comes, so that a body the upstream
  // sends slowly is not held back); an error once the body broke off, bad framing included.
  struct Piece {
    std::size_t size = 0;
    boost::system::error_code error;
  };
  boost::asio::awaitable<Piece> read_piece(std::span<char> room);
  // A body of known length that is not chunked goes on to `to` unchanged: what came in with the head first,
  // the rest from socket to socket, as a tunnel moves it (in the kernel on Linux). True when all of it did.
  boost::asio::awaitable<bool> relay_body_to(boost::asio::ip::tcp::socket& to);

  // The bytes moved so far between the proxy and the upstream, both ways: what shows the exchange is alive.
  const std::uint64_t& moved() const { return moved_; }

 private:
  boost::asio::ip::tcp::socket& upstream_;
  HeadBudget& budget_;
  RequestFraming framing_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<BoundedResponseParser> parser_;
  HeadBudget::Share share_;
  bool reading_body_ = false;
  std::uint64_t moved_ = 0;
};

}  // namespace sandbox::network
