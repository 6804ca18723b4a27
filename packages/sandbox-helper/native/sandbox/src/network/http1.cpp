#include "network/http1.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "network/admission.h"
#include "network/bounded_parser.h"
#include "network/client_watch.h"
#include "network/head_budget.h"
#include "network/http1_message.h"
#include "network/plain_forward.h"
#include "network/proxy_error.h"
#include "network/proxy_request.h"
#include "network/tunnel.h"
#include "network/upstream_exchange.h"
#include "unicode.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The bounds of one connection beyond those of every HTTP/1.1 message the proxy reads (network/http1_message.h:
// heads, their fields, framing lines); its heads also draw on the process's total (network/head_budget.h).
//
// What a request head is charged while it waits for its destination: its text twice (the head as parsed,
// then as forwarded, overlap while the forwarded head is written) and this much per field for the entries
// and strings that hold it (measured at about 180 bytes).
constexpr std::size_t kHeldFieldCost = 256;
// Per exchange and direction: body bytes move through one buffer of this size.
constexpr std::size_t kBodyChunkSize = 256 * 1024;

// How a connection ends once an exchange is over.
enum class ConnectionEnd : std::uint8_t {
  Serve,  // it may carry another request
  Close,  // orderly: everything sent, then the end of stream
  Reset,  // abortive: a body whose end only the close marks broke off, and an orderly close would make it
          // look whole
};

RequestHead head_of(const http::request<http::buffer_body>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  for (const auto& field : request) {
    head.fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return head;
}

std::size_t held_cost(const RequestHead& head, const beast::flat_buffer& buffer) {
  std::size_t text = head.method.size() + head.target.size();
  for (const auto& field : head.fields) text += field.name.size() + field.value.size();
  return 2 * text + head.fields.size() * kHeldFieldCost + buffer.capacity();
}

// The text of a body that could not be read.
std::string body_error_text(const boost::system::error_code& ec) {
  if (ec == http::error::buffer_overflow) {
    return "chunk line or trailer section longer than " + std::to_string(kFramingLimit) + " bytes";
  }
  return io_error_text(ec);
}

asio::awaitable<bool> write_plain(tcp::socket& socket, const PlainResponse& response, unsigned version,
                                  bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  out.set(http::field::content_type, "text/plain");
  out.body() = response.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, out, use_tuple);
  co_return !ec;
}

struct Exchange {
  tcp::socket& client;
  beast::flat_buffer& buffer;
  BoundedRequestParser& parser;
  unsigned version;
  bool keep_alive;

  // Answers without reading the request's body; a body left unread ends the connection.
  asio::awaitable<ConnectionEnd> answer(const PlainResponse& response) {
    bool keep = keep_alive && parser.is_done();
    bool written = co_await write_plain(client, response, version, keep);
    if (written && keep) co_return ConnectionEnd::Serve;
    co_return ConnectionEnd::Close;
  }
};

// True when the transfer codings are "chunked" and nothing else: a further coding (gzip, say) would reach the
// upstream as a plain chunked body with the coded bytes in it.
bool only_chunked_coding(const http::fields& fields) {
  std::size_t codings = 0;
  bool all_chunked = true;
  auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    for (auto coding : http::token_list(it->value())) {
      ++codings;
      all_chunked = all_chunked && common::equals_ascii_ignoring_case(coding, "chunked");
    }
  }
  return codings == 1 && all_chunked;
}

// The head of an answer to the client: by number (the library's status enumeration has no name for codes such
// as 420 and would turn them into 0), with the upstream's end-to-end fields. Its Content-Length goes along only
// where no body follows: otherwise the body's framing here is the proxy's own.
http::response<http::empty_body> client_head(const ResponseHead& head, unsigned version, bool keep_content_length) {
  http::response<http::empty_body> out;
  out.result(head.status);
  out.version(version);
  out.reason(head.reason);
  for (const auto& field : head.fields) {
    if (!keep_content_length && common::equals_ascii_ignoring_case(field.name, "content-length")) continue;
    out.insert(field.name, field.value);
  }
  return out;
}

// How the forwarded body is framed upstream: as the client framed it.
RequestFraming framing_of(const BoundedRequestParser& parser) {
  if (parser.chunked()) return RequestFraming::chunked();
  if (auto length = parser.content_length()) return RequestFraming::of_length(*length);
  return RequestFraming::none();
}

// A plain request on the connection's wire: the body read off the socket as its head framed it, the answer
// written as HTTP/1.1 (or 1.0) with interim answers passed on, and how the connection goes on afterwards.
class Http1PlainClient final : public PlainClient {
 public:
  Http1PlainClient(Exchange& ex, HeadBudget::Share& share) : ex_(ex), share_(share), events_(ex.client) {}

  ClientEvents& events() override { return events_; }
  RequestFraming upload_framing() override { return framing_of(ex_.parser); }
  void head_forwarded() override { share_.release(); }

  asio::awaitable<UploadPiece> next_upload() override {
    if (ex_.parser.is_done()) co_return UploadPiece{{}, /*end=*/true, std::nullopt};
    if (!chunk_) {
      chunk_ = std::make_unique_for_overwrite<char[]>(kBodyChunkSize);
      prepare_for_body(ex_.buffer);
    }
    ex_.parser.get().body().data = chunk_.get();
    ex_.parser.get().body().size = kBodyChunkSize;
    auto [ec, n] = co_await http::async_read(ex_.client, ex_.buffer, ex_.parser, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return UploadPiece{{}, false, "malformed request body: " + body_error_text(ec)};
    std::size_t size = kBodyChunkSize - ex_.parser.get().body().size;
    co_return UploadPiece{{chunk_.get(), size}, ex_.parser.is_done(), std::nullopt};
  }
  void upload_ended() override {
    body_done_ = true;
    events_.look_again();
  }
  bool upload_outlives_answer() const override { return false; }
  void stop_upload() override {
    boost::system::error_code ignored;
    ex_.client.cancel(ignored);
  }

  asio::awaitable<bool> pass_interim(const ResponseHead& head) override {
    if (ex_.version < 11) co_return true;  // an HTTP/1.0 client knows no interim answers
    auto interim = client_head(head, ex_.version, /*keep_content_length=*/false);
    started_ = true;
    auto [ec, n] = co_await http::async_write(ex_.client, interim, use_tuple);
    co_return !ec;
  }

  // Streams the final answer to the client. A body that breaks off upstream breaks off downstream too, after
  // what did arrive: the client connection is then ended without the framing's end (reset where the close is
  // the framing), so that a truncated body is never taken for a whole one.
  asio::awaitable<AnswerEnd> answer(UpstreamExchange& exchange, ResponseHead head, std::string&) override {
    bool known_length = false;
    bool chunked_to_client = false;
    // Nothing more can come from a client that has ended.
    bool keep = ex_.keep_alive && !events_.ended();
    {
      auto out = client_head(head, ex_.version, /*keep_content_length=*/head.bodiless);
      // The head lives on in `out` alone until it is written.
      head.fields = {};
      if (!head.bodiless) {
        if (head.body_done) {
          out.content_length(0);
        } else if (head.length) {
          out.content_length(*head.length);
          known_length = true;
        } else if (ex_.version >= 11) {
          out.chunked(true);
          chunked_to_client = true;
        } else {
          keep = false;  // an HTTP/1.0 client learns the end of the body from the close
          close_delimited_ = true;
        }
      }
      out.keep_alive(keep);
      http::response_serializer<http::empty_body> sr{out};
      started_ = true;
      auto [hec, hn] = co_await http::async_write_header(ex_.client, sr, use_tuple);
      if (hec) co_return AnswerEnd::Broken;
    }
    exchange.release_head();
    if (known_length) {
      // A body of known length goes on unchanged, framing included.
      if (!co_await exchange.relay_body_to(ex_.client)) co_return AnswerEnd::Broken;
    } else if (!exchange.body_done()) {
      auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunkSize);
      while (!exchange.body_done()) {
        auto piece = co_await exchange.read_piece({chunk.get(), kBodyChunkSize});
        // What arrived before a break goes on too.
        if (co_await write_body_piece(ex_.client, {chunk.get(), piece.size}, chunked_to_client)) {
          co_return AnswerEnd::Broken;
        }
        if (piece.error) co_return AnswerEnd::Broken;
      }
      if (chunked_to_client && co_await write_last_chunk(ex_.client)) co_return AnswerEnd::Broken;
    }
    complete_ = true;
    keep_alive_ = keep;
    co_return AnswerEnd::Whole;
  }

  bool answer_started() const override { return started_; }

  asio::awaitable<void> refuse(const PlainResponse& response) override {
    refused_ = true;
    refused_end_ = co_await ex_.answer(response);
  }

  // How the connection goes on after the request.
  ConnectionEnd connection_end() const {
    if (refused_) return refused_end_;
    if (complete_ && keep_alive_ && body_done_) return ConnectionEnd::Serve;
    if (started_ && !complete_ && close_delimited_) return ConnectionEnd::Reset;
    return ConnectionEnd::Close;
  }

 private:
  Exchange& ex_;
  HeadBudget::Share& share_;
  SocketClientEvents events_;
  std::unique_ptr<char[]> chunk_;
  bool body_done_ = false;
  bool started_ = false;   // something of an answer has been written
  bool complete_ = false;  // the whole final answer has been passed on
  bool keep_alive_ = false;
  bool close_delimited_ = false;  // the client learns the end of the body from the close alone
  bool refused_ = false;
  ConnectionEnd refused_end_ = ConnectionEnd::Close;
};

asio::awaitable<ConnectionEnd> forward_plain(Exchange& ex, RequestHead head, HeadBudget::Share& share,
                                             const ProxyContext& context) {
  Http1PlainClient client(ex, share);
  co_await forward_plain_request(context, std::move(head), client);
  co_return client.connection_end();
}

// CONNECT: decide, then either answer and keep serving, or connect and become a tunnel.
asio::awaitable<ConnectionEnd> handle_connect(Exchange& ex, std::string authority, const ProxyContext& context) {
  // As for a plain request: a client that leaves during the lookup gets no decision record, and one that
  // leaves during the connection no tunnel.
  SocketClientEvents events(ex.client);
  ClientWatch watch(events, context.quiet_after_client_end, ex.client.get_executor());
  auto request = AdmissionRequest::connect(std::move(authority));
  auto admission = co_await watch.during(admit(context, std::move(request), watch.gone_flag(), watch.lookup_ticket()));
  if (!admission) co_return ConnectionEnd::Close;
  if (const auto* refusal = std::get_if<Refusal>(&*admission)) co_return co_await ex.answer(refusal->response);
  const auto* admitted = std::get_if<Admitted>(&*admission);
  if (!admitted) co_return ConnectionEnd::Close;
  auto connection = co_await watch.during(connect_to_addresses(admitted->addresses, admitted->destination.port));
  if (!connection) co_return ConnectionEnd::Close;
  if (!connection->socket) {
    std::cerr << "sandbox: CONNECT target connection failed (session=" + context.session_id +
                     "): " + connection->error + "\n";
    co_return co_await ex.answer(bad_gateway_response("Failed to connect to target: " + connection->error));
  }
  // A client that went away while the target was connected never takes the tunnel over. One that has only
  // half-closed does: what it sent reaches the target, and so does its end of stream.
  if (peer_has_reset(ex.client)) {
    report_tunnel_error(context.session_id, std::string(kTunnelNotStarted));
    co_return ConnectionEnd::Close;
  }
  http::response<http::empty_body> ok{http::status::ok, ex.version};
  auto [ec, n] = co_await http::async_write(ex.client, ok, use_tuple);
  if (ec) {
    report_tunnel_error(context.session_id, std::string(kTunnelNotStarted) + ": " + io_error_text(ec));
    co_return ConnectionEnd::Close;
  }
  std::string pending(static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size());
  ex.buffer.consume(ex.buffer.size());
  ex.buffer.shrink_to_fit();
  co_await run_connect_tunnel(std::move(ex.client), std::move(pending), std::move(*connection->socket),
                              context.session_id);
  co_return ConnectionEnd::Close;
}

}  // namespace

asio::awaitable<void> serve_http1_connection(tcp::socket socket, std::string first_bytes, ProxyContext context) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(first_bytes.size()), asio::buffer(first_bytes)));
  ConnectionEnd end = ConnectionEnd::Close;
  for (;;) {
    BoundedRequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.field_limit(kFieldLimit);
    parser.body_limit(boost::none);
    auto share = context.head_budget->share();
    auto ec = co_await read_head(socket, buffer, parser, share);
    if (ec) {
      if (ec == kHeadsBusy) {
        co_await write_plain(socket, busy_response(), 11, false);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted) {
        co_await write_plain(socket, bad_request_response("malformed request: " + ec.message()), 11, false);
      }
      break;
    }
    shrink_after_head(buffer);
    auto& request = parser.get();
    Exchange ex{socket, buffer, parser, request.version(), request.keep_alive()};
    // A body whose framing cannot be told (a transfer coding other than chunked last) would leave the rest
    // of the stream unreadable as requests; one with a further coding would be forwarded without it.
    if (request.count(http::field::transfer_encoding) > 0 && !only_chunked_coding(request)) {
      co_await write_plain(socket, bad_request_response("proxy request error: unsupported transfer encoding"),
                           ex.version, false);
      break;
    }
    RequestHead head = head_of(request);
    request.clear();  // the fields live on in `head` alone
    if (request.method() == http::verb::connect) {
      // Only the authority is needed; the rest of the head is not held while the tunnel lasts.
      std::string authority = std::move(head.target);
      head = {};
      share.release();
      end = co_await handle_connect(ex, std::move(authority), context);
    } else if (!share.grow_to(held_cost(head, buffer))) {
      co_await write_plain(socket, busy_response(), ex.version, false);
      break;
    } else {
      end = co_await forward_plain(ex, std::move(head), share, context);
    }
    if (end != ConnectionEnd::Serve) break;
  }
  boost::system::error_code ignored;
  if (socket.is_open()) {
    if (end == ConnectionEnd::Reset) {
      socket.set_option(tcp::socket::linger(true, 0), ignored);
    } else {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
  }
}

}  // namespace sandbox::network
