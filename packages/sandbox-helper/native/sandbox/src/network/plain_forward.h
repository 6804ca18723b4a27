// One plain (not CONNECT) request from its admission to the end of its answer, as both HTTP front ends carry
// it: the destination decided while the client is watched, the connection to it, the head and the body sent
// upstream, the answer read within the proxy's bounds and handed to the front end, and the error answers of
// whatever fails before the answer began. A front end is an adapter of its wire (PlainClient): it says what its
// client sends and does, and writes what its client gets.
//
//   Http1PlainClient client(...);                  // reads the body off its socket, writes HTTP/1.1
//   co_await network::forward_plain_request(context, std::move(head), client);
//   ... the adapter now knows how its answer went (whole, broken off, refused, or its client gone) ...
//
// Why once: each front end had written this sequence, and the copies came to differ (one gave a connect up
// when its client left, the other waited it out). What a client that leaves or half-closes costs, and for how
// long an answer is awaited after the client's end, is settled here for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/client_watch.h"
#include "network/connection_context.h"
#include "network/proxy_request.h"
#include "network/upstream_exchange.h"

namespace sandbox::network {

// One step of the client's request body.
struct UploadPiece {
  std::span<const char> bytes;              // valid until the next step; may be empty
  bool end = false;                         // nothing follows
  std::optional<std::string> client_fault;  // the body could not be read (bad framing, broken off): the answer's text
};

// How a final answer that the front end took over ended.
enum class AnswerEnd : std::uint8_t {
  Whole,    // passed on whole
  Broken,   // begun, then broken off (by the upstream or the client); the front end has shown the break
  Refused,  // not carried, nothing of it sent (the reason in `refusal`): the client gets 400
};

// What a front end gives the sequence: its client's events, body and answer, on its own wire.
class PlainClient {
 public:
  virtual ~PlainClient() = default;

  virtual ClientEvents& events() = 0;

  // How the body is framed upstream; asked once, right before the head goes.
  virtual RequestFraming upload_framing() = 0;
  // The head has been written upstream (or could not be).
  virtual void head_forwarded() {}
  virtual boost::asio::awaitable<UploadPiece> next_upload() = 0;
  // A piece has gone upstream.
  virtual void upload_forwarded(std::size_t /*bytes*/) {}
  // The trailer section of a chunked body, once it has ended.
  virtual std::vector<HeaderField> upload_trailers() { return {}; }
  // The whole body has gone upstream.
  virtual void upload_ended() {}
  // Whether the body goes on upstream once the answer has ended (the client ends or resets it itself, as on an
  // HTTP/2 stream), or stops there (an HTTP/1.1 connection then closes, its body unread).
  virtual bool upload_outlives_answer() const = 0;
  // Stops the body where it is (only when it does not outlive the answer).
  virtual void stop_upload() {}

  // The upstream socket, for as long as the exchange uses it (an HTTP/2 stream reset closes it).
  virtual void attach_upstream(boost::asio::ip::tcp::socket* /*upstream*/) {}

  // An interim answer; false ends the exchange.
  virtual boost::asio::awaitable<bool> pass_interim(const ResponseHead& head) = 0;
  // The final answer: its head (as the upstream sent it, hop-by-hop fields gone) and its body from `exchange`.
  virtual boost::asio::awaitable<AnswerEnd> answer(UpstreamExchange& exchange, ResponseHead head,
                                                   std::string& refusal) = 0;
  // Whether anything of an answer has been written to the client.
  virtual bool answer_started() const = 0;
  // A whole plain answer of the proxy's own, when nothing of another has been sent.
  virtual boost::asio::awaitable<void> refuse(const PlainResponse& response) = 0;
};

// Decides `head`'s destination and, when admitted, forwards the request there and hands its answer to
// `client`; refusals and failures before an answer began are answered through `client.refuse`. A client that
// leaves is served no further; after its end the exchange goes on only while bytes move between the proxy and
// the upstream (context.quiet_after_client_end).
boost::asio::awaitable<void> forward_plain_request(const ProxyContext& context, RequestHead head, PlainClient& client);

}  // namespace sandbox::network
