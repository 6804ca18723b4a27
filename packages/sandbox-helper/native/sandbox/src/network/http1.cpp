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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "network/admission.h"
#include "network/bounded_parser.h"
#include "network/head_budget.h"
#include "network/http1_message.h"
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
using namespace asio::experimental::awaitable_operators;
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
  bool half_closed = false;  // the client has ended its side; it still waits for its answer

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

// What a look at the client shows while its answer is being prepared. Bytes it sent ahead (a body, a
// pipelined request) are left where they are, and so is its end of stream: a client that half-closes after
// its request (as `nc -N` does) still waits for the answer; only a reset means it has gone.
enum class ClientSide : std::uint8_t { Cancelled, BytesAhead, HalfClosed, Reset };

asio::awaitable<ClientSide> look_at_client(tcp::socket& client) {
  char byte = 0;
  auto [ec, n] = co_await client.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, use_tuple);
  if (ec == asio::error::operation_aborted) co_return ClientSide::Cancelled;
  if (ec == asio::error::eof) co_return ClientSide::HalfClosed;
  if (ec) co_return ClientSide::Reset;
  co_return ClientSide::BytesAhead;
}

// After bytes ahead or an end of stream, which a peek would only show again: waits until the client resets its
// connection (true), or until the wait is cancelled or `watch_end` fires (false). Linux signals a reset as an
// error condition of the socket; Windows signals none that can be waited for without reading, so there the
// watch lasts until its end.
asio::awaitable<bool> until_client_resets(tcp::socket& client, asio::steady_timer& watch_end) {
  if (peer_has_reset(client)) co_return true;
#ifdef __linux__
  auto [ec] = co_await client.async_wait(tcp::socket::wait_error, use_tuple);
  if (ec) co_return false;
  if (peer_has_reset(client)) co_return true;
    // Woken by something else (urgent data): where that signal stays raised a second wait would end at once,
    // again and again, so only the end of the watch ends it now.
#endif
  co_await watch_end.async_wait(use_tuple);
  co_return false;
}

// A timer that fires only when cancelled: the end of a watch.
asio::steady_timer watch_end_timer(tcp::socket& client) {
  return asio::steady_timer(client.get_executor(), asio::steady_timer::time_point::max());
}

// Awaits `work` (a lookup, a connect) while watching the client, so that a client that gives up is not served
// on: once it has reset its connection, the connection is closed at once, `work` is cancelled, and the result
// is nothing; `gone` is set from that moment, for work that can look.
template <class T>
asio::awaitable<std::optional<T>> unless_client_leaves(Exchange& ex, asio::awaitable<T> work, bool& gone) {
  auto watch = [&]() -> asio::awaitable<void> {
    ClientSide side = co_await look_at_client(ex.client);
    if (side == ClientSide::Cancelled) co_return;
    if (side == ClientSide::HalfClosed) ex.half_closed = true;
    auto end = watch_end_timer(ex.client);  // cancelled with the watch
    if (side != ClientSide::Reset && !co_await until_client_resets(ex.client, end)) co_return;
    gone = true;
    boost::system::error_code ignored;
    ex.client.close(ignored);
  };
  // The watch starts first: a reset that is already there is seen before the work can end.
  auto result = co_await (watch() || std::move(work));
  if (gone || result.index() != 1) co_return std::nullopt;
  co_return std::move(std::get<1>(result));
}

struct BodyOutcome {
  bool done = false;          // the whole body, and its end, have gone upstream
  bool client_fault = false;  // the client's body could not be read (malformed, too long a line, broken off)
  std::string error;
};

// Streams the client's request body upstream after its head, framed as that head said.
asio::awaitable<BodyOutcome> pump_request_body(Exchange& ex, UpstreamExchange& exchange, tcp::socket& upstream) {
  BodyOutcome outcome;
  if (!ex.parser.is_done()) {
    auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunkSize);
    prepare_for_body(ex.buffer);
    while (!ex.parser.is_done()) {
      ex.parser.get().body().data = chunk.get();
      ex.parser.get().body().size = kBodyChunkSize;
      auto [ec, n] = co_await http::async_read(ex.client, ex.buffer, ex.parser, use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // The client broke off its body, or framed it badly: upstream must not wait for the rest.
        boost::system::error_code ignored;
        upstream.shutdown(tcp::socket::shutdown_both, ignored);
        outcome.client_fault = true;
        outcome.error = "malformed request body: " + body_error_text(ec);
        co_return outcome;
      }
      std::size_t size = kBodyChunkSize - ex.parser.get().body().size;
      if (auto wec = co_await exchange.send_piece({chunk.get(), size})) {
        outcome.error = io_error_text(wec);
        co_return outcome;
      }
    }
  }
  if (auto wec = co_await exchange.send_end()) {
    outcome.error = io_error_text(wec);
    co_return outcome;
  }
  outcome.done = true;
  co_return outcome;
}

struct ResponseOutcome {
  bool started = false;   // something has been written to the client
  bool complete = false;  // the whole final response has been passed on
  bool keep_alive = false;
  bool close_delimited = false;  // the client learns the end of the body from the close alone
  bool busy = false;             // the upstream's head found no room in the process's total
  std::string error;
};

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

// Reads the upstream response (interim 1xx answers passed on as they come) and streams it to the client. A
// body that breaks off upstream breaks off downstream too, after what did arrive: the client connection is
// then ended without the framing's end (the caller resets it where the close is the framing), so that a
// truncated body is never taken for a whole one.
asio::awaitable<ResponseOutcome> relay_response(Exchange& ex, UpstreamExchange& exchange, bool head_request) {
  ResponseOutcome outcome;
  UpstreamExchange::InterimHandler pass_interim_on = [&](const ResponseHead& head) -> asio::awaitable<bool> {
    if (ex.version < 11) co_return true;  // an HTTP/1.0 client knows no interim answers
    auto interim = client_head(head, ex.version, /*keep_content_length=*/false);
    outcome.started = true;
    auto [ec, n] = co_await http::async_write(ex.client, interim, use_tuple);
    co_return !ec;
  };
  auto answer = co_await exchange.read_final_head(head_request, &pass_interim_on);
  if (answer.failure != UpstreamExchange::FinalHead::Failure::None) {
    outcome.busy = answer.failure == UpstreamExchange::FinalHead::Failure::Busy;
    outcome.error = std::move(answer.error);
    co_return outcome;
  }
  const ResponseHead& head = answer.head;
  bool known_length = false;
  bool chunked_to_client = false;
  bool keep = ex.keep_alive && !ex.half_closed;  // nothing more can come from a client that has ended
  {
    auto out = client_head(head, ex.version, /*keep_content_length=*/head.bodiless);
    // The head lives on in `out` alone until it is written.
    answer.head.fields = {};
    if (!head.bodiless) {
      if (head.body_done) {
        out.content_length(0);
      } else if (head.length) {
        out.content_length(*head.length);
        known_length = true;
      } else if (ex.version >= 11) {
        out.chunked(true);
        chunked_to_client = true;
      } else {
        keep = false;  // an HTTP/1.0 client learns the end of the body from the close
        outcome.close_delimited = true;
      }
    }
    out.keep_alive(keep);
    http::response_serializer<http::empty_body> sr{out};
    outcome.started = true;
    auto [hec, hn] = co_await http::async_write_header(ex.client, sr, use_tuple);
    if (hec) co_return outcome;
  }
  exchange.release_head();
  if (known_length) {
    // A body of known length goes on unchanged, framing included.
    if (!co_await exchange.relay_body_to(ex.client)) co_return outcome;
  } else if (!exchange.body_done()) {
    auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunkSize);
    while (!exchange.body_done()) {
      auto piece = co_await exchange.read_piece({chunk.get(), kBodyChunkSize});
      // What arrived before a break goes on too.
      if (auto wec = co_await write_body_piece(ex.client, {chunk.get(), piece.size}, chunked_to_client)) {
        co_return outcome;
      }
      if (piece.error) {
        outcome.error = exchange_error_text(piece.error);
        co_return outcome;
      }
    }
    if (chunked_to_client) {
      if (auto wec = co_await write_last_chunk(ex.client)) co_return outcome;
    }
  }
  outcome.complete = true;
  outcome.keep_alive = keep;
  co_return outcome;
}

// How the forwarded body is framed upstream: as the client framed it.
RequestFraming framing_of(const BoundedRequestParser& parser) {
  if (parser.chunked()) return RequestFraming::chunked();
  if (auto length = parser.content_length()) return RequestFraming::of_length(*length);
  return RequestFraming::none();
}

asio::awaitable<ConnectionEnd> forward_plain(Exchange& ex, RequestHead head, HeadBudget::Share& share,
                                             const ProxyContext& context) {
  // A client that leaves during the lookup gets no decision record, as one that leaves before its request.
  bool client_gone = false;
  auto request = AdmissionRequest::plain(std::move(head));
  auto admission = co_await unless_client_leaves(ex, admit(context, std::move(request), &client_gone), client_gone);
  if (!admission) co_return ConnectionEnd::Close;
  if (const auto* refusal = std::get_if<Refusal>(&*admission)) co_return co_await ex.answer(refusal->response);
  auto* admitted = std::get_if<Admitted>(&*admission);
  if (!admitted) co_return ConnectionEnd::Close;
  bool head_request = ex.parser.get().method() == http::verb::head;

  auto connected = co_await unless_client_leaves(
      ex, connect_to_addresses(admitted->addresses, admitted->destination.port), client_gone);
  if (!connected) co_return ConnectionEnd::Close;
  if (!connected->socket) {
    co_return co_await ex.answer(bad_request_response("error trying to connect: " + connected->error));
  }
  tcp::socket upstream = std::move(*connected->socket);
  UpstreamExchange exchange(upstream, *context.head_budget);

  auto hec = co_await exchange.send_head(std::move(*admitted->forward), framing_of(ex.parser));
  admitted->forward.reset();
  share.release();
  if (hec) co_return co_await ex.answer(bad_request_response(exchange_error_text(hec)));

  BodyOutcome body;
  bool responded = false;
  auto watch_end = watch_end_timer(ex.client);
  auto send_body_then_watch = [&]() -> asio::awaitable<void> {
    body = co_await pump_request_body(ex, exchange, upstream);
    if (!body.error.empty() || responded) co_return;
    // The whole request has gone upstream. While the answer is awaited and passed on, only the client going
    // away matters: a client that gives up (on a time-out of its own, say) ends the exchange upstream too,
    // instead of both connections waiting on a silent upstream for ever. Its end of stream alone is passed on
    // (a closed client looks half-closed until something is sent to it), as a tunnel passes it on: the
    // upstream may still answer, or end too. A peek leaves a pipelined next request where it is.
    ClientSide side = co_await look_at_client(ex.client);
    if (side == ClientSide::Cancelled || responded) co_return;
    boost::system::error_code ignored;
    if (side == ClientSide::HalfClosed) {
      ex.half_closed = true;
      upstream.shutdown(tcp::socket::shutdown_send, ignored);
    }
    if (side != ClientSide::Reset && !co_await until_client_resets(ex.client, watch_end)) co_return;
    if (!responded) {
      upstream.shutdown(tcp::socket::shutdown_both, ignored);
      upstream.cancel(ignored);
    }
  };
  auto respond = [&]() -> asio::awaitable<ResponseOutcome> {
    ResponseOutcome outcome = co_await relay_response(ex, exchange, head_request);
    responded = true;
    // Ends what still waits on the client: the rest of a body the answer came without, or the watch.
    boost::system::error_code ignored;
    ex.client.cancel(ignored);
    watch_end.cancel();
    if (!body.done) upstream.cancel(ignored);
    co_return outcome;
  };
  auto outcome = co_await (send_body_then_watch() && respond());
  if (!outcome.started) {
    ex.keep_alive = ex.keep_alive && body.done;
    if (body.client_fault) co_return co_await ex.answer(bad_request_response(body.error));
    // Made apart from the await: g++ 12 destroys a temporary of a conditional inside an await twice.
    PlainResponse answer = outcome.busy ? busy_response() : bad_request_response(outcome.error);
    co_return co_await ex.answer(answer);
  }
  if (outcome.complete && outcome.keep_alive && body.done) co_return ConnectionEnd::Serve;
  if (!outcome.complete && outcome.close_delimited) co_return ConnectionEnd::Reset;
  co_return ConnectionEnd::Close;
}

// CONNECT: decide, then either answer and keep serving, or connect and become a tunnel.
asio::awaitable<ConnectionEnd> handle_connect(Exchange& ex, std::string authority, const ProxyContext& context) {
  // As for a plain request: a client that leaves during the lookup gets no decision record, and one that
  // leaves during the connection no tunnel.
  bool client_gone = false;
  auto request = AdmissionRequest::connect(std::move(authority));
  auto admission = co_await unless_client_leaves(ex, admit(context, std::move(request), &client_gone), client_gone);
  if (!admission) co_return ConnectionEnd::Close;
  if (const auto* refusal = std::get_if<Refusal>(&*admission)) co_return co_await ex.answer(refusal->response);
  const auto* admitted = std::get_if<Admitted>(&*admission);
  if (!admitted) co_return ConnectionEnd::Close;
  auto connection = co_await unless_client_leaves(
      ex, connect_to_addresses(admitted->addresses, admitted->destination.port), client_gone);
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
