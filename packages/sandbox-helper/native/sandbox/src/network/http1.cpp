#include "network/http1.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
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

#include "network/bounded_parser.h"
#include "network/proxy_request.h"
#include "network/tunnel.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Far above what browsers and package managers send (large cookies, long signed URLs), still a bound.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Body bytes move through one buffer of this size per direction of an exchange. The read buffer in front
// of each parser is grown to the same size before a body: the library reads no more than the buffer's free
// room at a time, and the room left after a head is a few hundred bytes, which made a body cost one read
// call per few hundred bytes.
constexpr std::size_t kBodyChunkSize = 256 * 1024;

RequestHead head_of(const http::request<http::buffer_body>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  for (const auto& field : request) {
    head.fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return head;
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

// True when the connection may carry another request.
struct Exchange {
  tcp::socket& client;
  beast::flat_buffer& buffer;
  BoundedRequestParser& parser;
  unsigned version;
  bool keep_alive;

  // Answers without reading the request's body; a body left unread ends the connection.
  asio::awaitable<bool> answer(const PlainResponse& response) {
    bool keep = keep_alive && parser.is_done();
    bool written = co_await write_plain(client, response, version, keep);
    co_return written && keep;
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
      all_chunked = all_chunked && beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && all_chunked;
}

template <class Message>
void copy_end_to_end_fields(const Message& from, http::fields& to, bool keep_content_length) {
  std::vector<HeaderField> fields;
  for (const auto& field : from) fields.push_back({std::string(field.name_string()), std::string(field.value())});
  auto tokens = connection_tokens(fields);
  for (const auto& field : fields) {
    if (is_hop_by_hop_field(field.name, tokens)) continue;
    if (!keep_content_length && beast::iequals(field.name, "content-length")) continue;
    to.insert(field.name, field.value);
  }
}

// Streams the client's request body upstream through the serializer whose head has been written.
asio::awaitable<std::optional<std::string>> pump_request_body(Exchange& ex, tcp::socket& upstream,
                                                              http::request<http::buffer_body>& out,
                                                              http::request_serializer<http::buffer_body>& sr,
                                                              bool& done) {
  auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunkSize);
  if (!ex.parser.is_done()) ex.buffer.reserve(kBodyChunkSize);
  while (!sr.is_done()) {
    if (!ex.parser.is_done()) {
      ex.parser.get().body().data = chunk.get();
      ex.parser.get().body().size = kBodyChunkSize;
      auto [ec, n] = co_await http::async_read(ex.client, ex.buffer, ex.parser, use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // The client broke off its body: upstream must not wait for the rest.
        boost::system::error_code ignored;
        upstream.shutdown(tcp::socket::shutdown_both, ignored);
        co_return io_error_text(ec);
      }
      out.body().data = chunk.get();
      out.body().size = kBodyChunkSize - ex.parser.get().body().size;
      out.body().more = !ex.parser.is_done();
    } else {
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(upstream, sr, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return io_error_text(ec);
  }
  done = true;
  co_return std::nullopt;
}

struct ResponseOutcome {
  bool started = false;   // something has been written to the client
  bool complete = false;  // the whole final response has been passed on
  bool keep_alive = false;
  std::string error;
};

std::string exchange_error_text(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return std::string(kEndedEarly);
  }
  return io_error_text(ec);
}

// Reads the upstream response (interim 1xx answers passed on as they come) and streams it to the client. A
// body that breaks off upstream breaks off downstream too: the client connection is then closed without
// the framing's end, so that a truncated body is never taken for a whole one.
asio::awaitable<ResponseOutcome> relay_response(Exchange& ex, tcp::socket& upstream, bool head_request) {
  ResponseOutcome outcome;
  beast::flat_buffer upstream_buffer;
  for (;;) {
    BoundedResponseParser rp;
    rp.header_limit(kHeaderLimit);
    rp.body_limit(boost::none);
    if (head_request) rp.skip(true);
    auto [ec, n] = co_await http::async_read_header(upstream, upstream_buffer, rp, use_tuple);
    if (ec) {
      outcome.error = exchange_error_text(ec);
      co_return outcome;
    }
    auto& response = rp.get();
    unsigned status = response.result_int();
    if (status >= 100 && status < 200 && status != 101) {
      if (ex.version < 11) continue;  // an HTTP/1.0 client knows no interim answers
      http::response<http::empty_body> interim;
      interim.result(status);
      interim.version(ex.version);
      interim.reason(response.reason());
      copy_end_to_end_fields(response, interim.base(), false);
      outcome.started = true;
      auto [wec, wn] = co_await http::async_write(ex.client, interim, use_tuple);
      if (wec) co_return outcome;
      continue;
    }
    // By number: the library's status enumeration has no name for codes such as 420 and would turn them into 0.
    http::response<http::buffer_body> out;
    out.result(status);
    out.version(ex.version);
    out.reason(response.reason());
    bool bodiless = head_request || status == 101 || status == 204 || status == 304;
    copy_end_to_end_fields(response, out.base(), bodiless);
    bool keep = ex.keep_alive;
    if (!bodiless) {
      if (rp.is_done()) {
        out.content_length(0);
      } else if (auto length = rp.content_length()) {
        out.content_length(*length);
      } else if (ex.version >= 11) {
        out.chunked(true);
      } else {
        keep = false;  // an HTTP/1.0 client learns the end of the body from the close
      }
    }
    out.keep_alive(keep);
    http::response_serializer<http::buffer_body> sr{out};
    outcome.started = true;
    auto [hec, hn] = co_await http::async_write_header(ex.client, sr, use_tuple);
    if (hec) co_return outcome;
    if (!bodiless && !rp.is_done() && !rp.chunked() && rp.content_length()) {
      // A body of known length goes on unchanged, framing included, so it is relayed as bytes: what came in
      // with the head first, the rest from socket to socket, as a tunnel moves it (in the kernel on Linux).
      std::uint64_t left = *rp.content_length();
      std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(upstream_buffer.size(), left));
      auto [eec, en] = co_await asio::async_write(ex.client, asio::buffer(upstream_buffer.data(), early), use_tuple);
      if (eec) co_return outcome;
      if (auto error = co_await relay_exactly(upstream, ex.client, left - early)) {
        outcome.error = *error;
        co_return outcome;
      }
      outcome.complete = true;
      outcome.keep_alive = keep;
      co_return outcome;
    }
    auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunkSize);
    if (!rp.is_done()) upstream_buffer.reserve(kBodyChunkSize);
    while (!sr.is_done()) {
      if (!rp.is_done()) {
        rp.get().body().data = chunk.get();
        rp.get().body().size = kBodyChunkSize;
        auto [rec, rn] = co_await http::async_read(upstream, upstream_buffer, rp, use_tuple);
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          outcome.error = exchange_error_text(rec);
          co_return outcome;
        }
        out.body().data = chunk.get();
        out.body().size = kBodyChunkSize - rp.get().body().size;
        out.body().more = !rp.is_done();
      } else {
        out.body().data = nullptr;
        out.body().size = 0;
        out.body().more = false;
      }
      auto [wec, wn] = co_await http::async_write(ex.client, sr, use_tuple);
      if (wec == http::error::need_buffer) wec = {};
      if (wec) co_return outcome;
    }
    outcome.complete = true;
    outcome.keep_alive = keep;
    co_return outcome;
  }
}

// Awaits `work` (a lookup, a connect) while watching the client, so that a client that gives up is not served
// on: once it has closed or reset its connection, the connection is closed at once, `work` is cancelled, and
// the result is nothing; `gone` is set from that moment, for work that can look. Bytes the client sent ahead
// (a body, a pipelined request) are left where they are; while they wait, only the end of `work` ends the watch.
template <class T>
asio::awaitable<std::optional<T>> unless_client_leaves(tcp::socket& client, asio::awaitable<T> work, bool& gone) {
  auto watch = [&]() -> asio::awaitable<void> {
    char byte = 0;
    auto [ec, n] = co_await client.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;  // the work has ended
    if (!ec) {
      asio::steady_timer until_cancelled(client.get_executor(), asio::steady_timer::time_point::max());
      co_await until_cancelled.async_wait(use_tuple);
      co_return;
    }
    gone = true;
    boost::system::error_code ignored;
    client.close(ignored);
  };
  auto result = co_await (std::move(work) || watch());
  if (gone || result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

asio::awaitable<bool> forward_plain(Exchange& ex, RequestHead head, const ProxyContext& context) {
  auto target = proxy_target_from_request(head);
  if (!target) co_return co_await ex.answer(bad_request_response(target.error().message()));
  if (target->scheme != "http") {
    write_decision_record(*context.decision_log, target->scheme, target->host, target->port, {}, true,
                          DecisionReason::UnsupportedProtocol, std::nullopt);
    co_return co_await ex.answer(forbidden_response(
        blocked_response_body(target->host, target->port, DecisionReason::UnsupportedProtocol, std::nullopt)));
  }
  // A client that leaves during the lookup gets no decision record, as one that leaves before its request.
  bool client_gone = false;
  auto decided = co_await unless_client_leaves(
      ex.client, decide_and_log(context, "http", target->host, target->port, &client_gone), client_gone);
  if (!decided) co_return false;
  PolicyDecision decision = std::move(*decided);
  if (decision.denied) {
    co_return co_await ex.answer(forbidden_response(
        blocked_response_body(target->host, target->port, decision.reason, decision.matched_rule)));
  }
  std::uint16_t port = target->port;
  if (loops_back_to_proxy(context, decision, port)) {
    co_return co_await ex.answer(forbidden_response(std::string(kSelfLoopRefusal)));
  }
  bool head_request = ex.parser.get().method() == http::verb::head;
  bool chunked = ex.parser.chunked();
  auto content_length = ex.parser.content_length();
  auto forward = build_forward_request(std::move(head), std::move(*target));
  if (!forward) co_return co_await ex.answer(bad_request_response(forward.error().message()));

  auto connected = co_await unless_client_leaves(ex.client, connect_to_addresses(decision.connect_addresses, port),
                                                 client_gone);
  if (!connected) co_return false;
  if (!connected->socket) {
    co_return co_await ex.answer(bad_request_response("error trying to connect: " + connected->error));
  }
  tcp::socket upstream = std::move(*connected->socket);

  http::request<http::buffer_body> out;
  out.method_string(forward->method);
  out.target(forward->path);
  out.version(11);
  for (const auto& field : forward->fields) out.insert(field.name, field.value);
  if (chunked) {
    out.chunked(true);
  } else if (content_length) {
    out.content_length(*content_length);
  }
  http::request_serializer<http::buffer_body> sr{out};
  auto [hec, hn] = co_await http::async_write_header(upstream, sr, use_tuple);
  if (hec) co_return co_await ex.answer(bad_request_response(exchange_error_text(hec)));

  bool body_done = false;
  bool responded = false;
  auto send_body_then_watch = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto error = co_await pump_request_body(ex, upstream, out, sr, body_done);
    if (error || responded) co_return error;
    // The whole request has gone upstream. While the answer is awaited and passed on, only the client going
    // away matters: a client that gives up (on a time-out of its own, say) ends the exchange upstream too,
    // instead of both connections waiting on a silent upstream for ever. A peek leaves a pipelined next
    // request where it is.
    char byte = 0;
    auto [ec, n] = co_await ex.client.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, use_tuple);
    if (ec && !responded) {
      boost::system::error_code ignored;
      upstream.shutdown(tcp::socket::shutdown_both, ignored);
      upstream.cancel(ignored);
    }
    co_return error;
  };
  auto respond = [&]() -> asio::awaitable<ResponseOutcome> {
    ResponseOutcome outcome = co_await relay_response(ex, upstream, head_request);
    responded = true;
    // Ends what still waits on the client: the rest of a body the answer came without, or the watch.
    boost::system::error_code ignored;
    ex.client.cancel(ignored);
    if (!body_done) upstream.cancel(ignored);
    co_return outcome;
  };
  auto [body_error, outcome] = co_await (send_body_then_watch() && respond());
  if (!outcome.started) {
    ex.keep_alive = ex.keep_alive && body_done;
    co_return co_await ex.answer(bad_request_response(outcome.error));
  }
  co_return outcome.complete && outcome.keep_alive && body_done && !body_error;
}

// CONNECT: decide, then either answer and keep serving, or connect and become a tunnel.
asio::awaitable<bool> handle_connect(Exchange& ex, const RequestHead& head, const ProxyContext& context) {
  // A target in origin form ("/x") names a path, never an authority.
  if (head.target.empty() || head.target.front() == '/') {
    co_return co_await ex.answer(bad_request_response("Missing CONNECT authority"));
  }
  auto destination = split_host_port(head.target, /*default_port=*/443);
  if (!destination) co_return co_await ex.answer(bad_request_response(destination.error().message()));
  PolicyDecision decision = co_await decide_and_log(context, "connect", destination->host, destination->port);
  if (decision.denied) {
    co_return co_await ex.answer(forbidden_response(
        blocked_response_body(destination->host, destination->port, decision.reason, decision.matched_rule)));
  }
  if (loops_back_to_proxy(context, decision, destination->port)) {
    co_return co_await ex.answer(forbidden_response(std::string(kSelfLoopRefusal)));
  }
  auto connection = co_await connect_to_addresses(decision.connect_addresses, destination->port);
  if (!connection.socket) {
    std::cerr << "sandbox: CONNECT target connection failed (session=" + context.session_id +
                     "): " + connection.error + "\n";
    co_return co_await ex.answer(bad_gateway_response("Failed to connect to target: " + connection.error));
  }
  // A client that went away while the target was connected never takes the tunnel over.
  if (peer_has_closed(ex.client)) {
    report_tunnel_error(context.session_id, std::string(kTunnelNotStarted));
    co_return false;
  }
  http::response<http::empty_body> ok{http::status::ok, ex.version};
  auto [ec, n] = co_await http::async_write(ex.client, ok, use_tuple);
  if (ec) {
    report_tunnel_error(context.session_id, std::string(kTunnelNotStarted) + ": " + io_error_text(ec));
    co_return false;
  }
  std::string pending(static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size());
  ex.buffer.consume(ex.buffer.size());
  co_await run_connect_tunnel(std::move(ex.client), std::move(pending), std::move(*connection.socket),
                              context.session_id);
  co_return false;
}

}  // namespace

asio::awaitable<void> serve_http1_connection(tcp::socket socket, std::string first_bytes, ProxyContext context) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(first_bytes.size()), asio::buffer(first_bytes)));
  for (;;) {
    BoundedRequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted) {
        co_await write_plain(socket, bad_request_response("malformed request: " + ec.message()), 11, false);
      }
      break;
    }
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
    bool keep = request.method() == http::verb::connect ? co_await handle_connect(ex, head, context)
                                                        : co_await forward_plain(ex, std::move(head), context);
    if (!keep) break;
  }
  boost::system::error_code ignored;
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
}

}  // namespace sandbox::network
