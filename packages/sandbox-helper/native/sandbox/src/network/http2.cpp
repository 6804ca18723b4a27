#include "network/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "network/admission.h"
#include "network/bounded_parser.h"
#include "network/http1_message.h"
#include "network/out_queue.h"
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

// What one connection holds at most, all told: per stream, its unforwarded upload (kStreamWindow), its download
// pieces (two of kChunkSize), its upstream read buffer (a head of kHeaderLimit, then kFramingLimit, as on every
// upstream exchange: network/http1_message.h) and its decoded headers (kHeaderListLimit per header block); per
// connection, kMaxConcurrentStreams such streams, the uploads of all of them within kConnectionWindow and their
// decoded headers within kConnectionHeaderBytes, plus one read (kChunkSize) and one write batch (kWriteBatch) of
// its own.

// What the session has been given of the connection preface before it takes over.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Flow-control windows we grant: a stream may have this much unforwarded upload in flight, the
// connection all its streams together. Data is acknowledged only once it has gone on upstream, so no
// stream buffers more than its window.
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// One read from the client, the target or the upstream. A stream reads its next piece while the last one goes
// out, and no further: it holds at most two. Each piece handed over costs the connection's coroutines a few
// wake-ups; 256 KiB measured better than 64 KiB when those hopped between threads, and 64 KiB or 1 MiB no
// better since the connection runs on one thread. What bounds a stream's download is the memory its pieces
// hold (OutQueue::held), at most two pieces per stream, so a source that sends a byte at a time holds no more
// than one that fills each read.
constexpr std::size_t kChunkSize = 256 * 1024;
// A read goes on into the last piece while it has this much room left; below, a new piece is started.
constexpr std::size_t kMinRoom = 16 * 1024;
// How much of the session's output one write to the client carries at most.
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 128;
// The decoded header list one header block of a stream may carry (per stream; advertised as
// SETTINGS_MAX_HEADER_LIST_SIZE), counted as that setting counts: name and value bytes plus kFieldOverhead per
// field. A stream past it is reset before more of it is kept, and the library decodes the rest of its block
// without handing it to us (HPACK state must go on), so one byte of input that names a large table entry
// costs nothing once the stream is over.
constexpr std::uint32_t kHeaderListLimit = 1024 * 1024;
constexpr std::size_t kFieldOverhead = 32;
// The decoded headers all open streams of one connection keep together (per connection): without it, every
// stream at kHeaderListLimit would hold kMaxConcurrentStreams times that. A stream that would cross it is reset
// as one over its own limit; what a stream holds counts until the stream closes.
constexpr std::size_t kConnectionHeaderBytes = 8 * 1024 * 1024;
// Limits the library enforces on the client, set here so that they hold whatever its defaults: a header block
// is at most one HEADERS and this many CONTINUATION frames of 16 KiB (the frame size we accept); at most this
// many PING and SETTINGS acknowledgements wait to be written before the connection counts as flooded; a
// SETTINGS frame carries at most this many entries. Each ends the connection with GOAWAY.
constexpr std::size_t kMaxContinuations = 8;
constexpr std::size_t kMaxQueuedAcks = 1000;
constexpr std::size_t kMaxSettingsEntries = 32;

// HTTP/2 has no 101 (Switching Protocols): an upstream that switches the forwarded request's connection to
// another protocol is refused. The forwarded head never asks it to (Upgrade is a field of one hop).
constexpr std::string_view kSwitchedProtocols = "upstream switched protocols, which HTTP/2 cannot carry";

// A wake-up for a coroutine of the connection: the waiter checks its condition, then waits; a notifier cancels
// the wait. The connection's executor (a strand, or a context run by one thread) runs one of them at a time,
// so no notification falls between check and wait.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  asio::awaitable<void> wait() {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer_.async_wait(use_tuple);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Stream {
  explicit Stream(std::int32_t stream_id, asio::any_io_executor executor) : id(stream_id), signal(executor) {}
  std::int32_t id;
  RequestHead head;
  std::string scheme, authority, path;
  std::string cookie;
  bool has_cookie = false;
  // Decoded header bytes of the block being received, and of all the stream's blocks (what the connection's
  // budget carries for it).
  std::size_t block_bytes = 0;
  std::size_t header_bytes = 0;
  // Upload not yet forwarded, and whether the client has ended it (with DATA or with trailers).
  std::string in;
  bool in_ended = false;
  std::vector<HeaderField> trailers;
  // Download not yet taken by the session, and whether the source has ended.
  OutQueue out;
  bool out_ended = false;
  bool out_failed = false;
  bool closed = false;
  tcp::socket* peer = nullptr;  // the target or upstream socket, closed when the client resets the stream
  Signal signal;
};

// Points a stream at its target or upstream socket for exactly as long as that socket lives, so that a reset
// of the stream can close it and no stream is ever left pointing at a socket that is gone.
class PeerLink {
 public:
  PeerLink(Stream& stream, tcp::socket& peer) : stream_(stream) { stream_.peer = &peer; }
  ~PeerLink() { stream_.peer = nullptr; }
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

 private:
  Stream& stream_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ProxyContext context)
      : socket_(std::move(socket)), context_(std::move(context)), write_signal_(socket_.get_executor()) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

 private:
  bool start_session();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void end();
  void fail(int library_error);
  void stop_streams();
  void wake_writer() { write_signal_.notify(); }
  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream);
  asio::awaitable<void> serve_connect(std::shared_ptr<Stream> stream);
  asio::awaitable<void> serve_plain(std::shared_ptr<Stream> stream);
  void respond_plain(Stream& stream, const PlainResponse& response);
  void respond_streaming(Stream& stream, unsigned status, const std::vector<HeaderField>& fields);
  void reset(Stream& stream);
  void consumed(Stream& stream, std::size_t bytes);
  asio::awaitable<bool> wait_drained(Stream& stream);
  asio::awaitable<bool> wait_room(Stream& stream);
  asio::awaitable<std::optional<std::string>> next_upload(Stream& stream);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* self);
  static ssize_t read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*);

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  tcp::socket socket_;
  ProxyContext context_;
  Signal write_signal_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t header_bytes_ = 0;  // of every stream in streams_
  bool dead_ = false;
  bool failing_ = false;      // only the session's last frames are left to write
  bool finished_ = false;     // the session has nothing more to write or read
  bool reader_done_ = false;  // the client has closed its side, or the socket failed
};

bool Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  // An answer's head is passed on from an upstream head, which is at most kHeaderLimit.
  nghttp2_option_set_max_send_header_block_length(option, kHeaderLimit);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_option_set_max_outbound_ack(option, kMaxQueuedAcks);
  nghttp2_option_set_max_settings(option, kMaxSettingsEntries);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  auto fed = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(kPreface.data()),
                                      kPreface.size());
  return fed == static_cast<ssize_t>(kPreface.size());
}

asio::awaitable<void> Connection::run() {
  if (!start_session()) co_return;
  co_await (read_loop() && write_loop());
}

void Connection::end() {
  if (dead_) return;
  dead_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  wake_writer();
  stop_streams();
}

// No stream is served on: their targets and upstreams are closed and their handlings wake up to end.
void Connection::stop_streams() {
  boost::system::error_code ignored;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    if (stream->peer) stream->peer->close(ignored);
    stream->signal.notify();
  }
}

// A connection error the library could not answer itself (a flood of PINGs, SETTINGS or CONTINUATION frames,
// or a failure of its own): the client still learns why, from a GOAWAY with the error code, written after
// whatever the session had queued before it. No stream is served on meanwhile, and the session ignores all
// input from here on.
void Connection::fail(int library_error) {
  if (failing_ || dead_) return;
  failing_ = true;
  std::uint32_t code = NGHTTP2_INTERNAL_ERROR;
  if (library_error == NGHTTP2_ERR_FLOODED || library_error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
    code = NGHTTP2_ENHANCE_YOUR_CALM;
  } else if (library_error == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
    code = NGHTTP2_PROTOCOL_ERROR;
  }
  if (nghttp2_session_terminate_session(session_, code) != 0) return end();
  stop_streams();
  wake_writer();
}

// One read hands the session at most kChunkSize. With every stream cut off at kHeaderListLimit, the worst of
// decoding it (some 60 streams of one-byte references to a 4,000-byte table entry) measured 34 ms, after which
// the other connections of this executor have their turn.
asio::awaitable<void> Connection::read_loop() {
  std::vector<std::uint8_t> buffer(kChunkSize);
  while (!dead_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0 && !dead_) {
      auto fed = nghttp2_session_mem_recv(session_, buffer.data(), n);
      if (fed < 0) fail(static_cast<int>(fed));
      wake_writer();
    }
    if (ec) break;
  }
  reader_done_ = true;
  // Once failing, the writer ends the connection when the GOAWAY is out (or cannot go out).
  if (!failing_ || finished_) end();
}

asio::awaitable<void> Connection::write_loop() {
  std::string pending;
  while (!dead_) {
    pending.clear();
    while (pending.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        end();
        co_return;
      }
      if (n == 0) break;
      pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (pending.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // The session is over and all it had to write (a GOAWAY, say) is written. Closing with bytes of the
        // client still unread would reset the connection, which can destroy that on its way; the client's own
        // close ends the connection instead, as the reader sees it.
        finished_ = true;
        stop_streams();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (reader_done_) end();
        co_return;
      }
      co_await write_signal_.wait();
      continue;
    }
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(pending), use_tuple);
    if (ec) break;
  }
  end();
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* conn = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    conn->streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id, conn->socket_.get_executor());
  } else if (auto stream = conn->find(frame->hd.stream_id)) {
    stream->block_bytes = 0;  // trailers: a header list of their own
  }
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                          std::size_t namelen, const std::uint8_t* value_bytes, std::size_t valuelen, std::uint8_t,
                          void* self) {
  auto* conn = static_cast<Connection*>(self);
  auto stream = conn->find(frame->hd.stream_id);
  if (!stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::size_t cost = namelen + valuelen + kFieldOverhead;
  if (stream->block_bytes + cost > kHeaderListLimit || conn->header_bytes_ + cost > kConnectionHeaderBytes) {
    // The library resets this stream alone and calls us no more for the rest of its block; what the stream
    // kept of its fields goes at once, not when the reset has been written.
    conn->header_bytes_ -= stream->header_bytes;
    stream->header_bytes = 0;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->head = {};
      stream->cookie.clear();
    }
    stream->trailers.clear();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  stream->block_bytes += cost;
  stream->header_bytes += cost;
  conn->header_bytes_ += cost;
  std::string name(reinterpret_cast<const char*>(name_bytes), namelen);
  std::string value(reinterpret_cast<const char*>(value_bytes), valuelen);
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers; the library has refused pseudo-fields among them.
    stream->trailers.push_back({std::move(name), std::move(value)});
    return 0;
  }
  if (name == ":method") {
    stream->head.method = std::move(value);
  } else if (name == ":scheme") {
    stream->scheme = std::move(value);
  } else if (name == ":authority") {
    stream->authority = std::move(value);
  } else if (name == ":path") {
    stream->path = std::move(value);
  } else if (name == "cookie") {
    // HTTP/2 may split one cookie field into crumbs; HTTP/1.1 carries them as one field.
    if (stream->has_cookie) stream->cookie += "; ";
    stream->cookie += value;
    if (!stream->has_cookie) stream->head.fields.push_back({"cookie", ""});
    stream->has_cookie = true;
  } else if (!name.empty() && name.front() != ':') {
    stream->head.fields.push_back({std::move(name), std::move(value)});
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* conn = static_cast<Connection*>(self);
  auto stream = conn->find(frame->hd.stream_id);
  if (!stream) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end_stream) stream->in_ended = true;
    for (auto& f : stream->head.fields) {
      if (f.name == "cookie" && f.value.empty()) f.value = stream->cookie;
    }
    if (stream->head.method == "CONNECT") {
      stream->head.target = stream->authority;
    } else if (!stream->authority.empty()) {
      stream->head.target = (stream->scheme.empty() ? "http" : stream->scheme) + "://" + stream->authority +
                            stream->path;
    } else {
      stream->head.target = stream->path;
    }
    // Whatever escapes a stream's handling ends that stream alone.
    asio::co_spawn(conn->socket_.get_executor(), conn->serve_stream(stream),
                   [conn = conn->shared_from_this(), stream](std::exception_ptr failure) {
                     if (failure) conn->reset(*stream);
                   });
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    // A trailer section ends the upload as the last DATA frame would.
    stream->in_ended = true;
    stream->signal.notify();
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                              std::size_t len, void* self) {
  auto* conn = static_cast<Connection*>(self);
  auto stream = conn->find(stream_id);
  if (!stream) {
    // Nobody will forward it: give the connection's window back at once.
    nghttp2_session_consume_connection(conn->session_, len);
    return 0;
  }
  stream->in.append(reinterpret_cast<const char*>(data), len);
  stream->signal.notify();
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* self) {
  auto* conn = static_cast<Connection*>(self);
  auto stream = conn->find(stream_id);
  if (!stream) return 0;
  stream->closed = true;
  boost::system::error_code ignored;
  if (stream->peer) stream->peer->close(ignored);
  stream->signal.notify();
  // Upload that will never be forwarded still counts against the connection's window.
  if (!stream->in.empty()) nghttp2_session_consume_connection(conn->session_, stream->in.size());
  stream->in.clear();
  conn->header_bytes_ -= stream->header_bytes;
  conn->streams_.erase(stream_id);
  return 0;
}

ssize_t Connection::read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t n = stream->out.take(buf, length);
  // Room for the stream's next piece, or everything taken.
  if (n > 0 && stream->out.held() <= kChunkSize) stream->signal.notify();
  if (n == 0) {
    if (stream->out_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!stream->out_ended) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (stream->out.empty() && stream->out_ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

void Connection::respond_plain(Stream& stream, const PlainResponse& response) {
  if (dead_ || stream.closed) return;
  std::string status = std::to_string(response.status);
  std::string length = std::to_string(response.body.size());
  auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status", kType = "content-type", kPlain = "text/plain",
                           kLength = "content-length";
  nghttp2_nv headers[] = {nv(kStatus, status), nv(kType, kPlain), nv(kLength, length)};
  stream.out.append(response.body);
  stream.out_ended = true;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_out;
  nghttp2_submit_response(session_, stream.id, headers, std::size(headers), &provider);
  wake_writer();
}

void Connection::respond_streaming(Stream& stream, unsigned status, const std::vector<HeaderField>& fields) {
  if (dead_ || stream.closed) return;
  std::vector<std::string> texts;
  texts.reserve(2 + fields.size() * 2);
  texts.push_back(":status");
  texts.push_back(std::to_string(status));
  for (const auto& f : fields) {
    std::string name = common::to_lower_ascii(f.name);
    texts.push_back(std::move(name));
    texts.push_back(f.value);
  }
  std::vector<nghttp2_nv> headers;
  for (std::size_t i = 0; i < texts.size(); i += 2) {
    headers.push_back({reinterpret_cast<std::uint8_t*>(texts[i].data()),
                       reinterpret_cast<std::uint8_t*>(texts[i + 1].data()), texts[i].size(), texts[i + 1].size(),
                       NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_out;
  nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), &provider);
  wake_writer();
}

void Connection::reset(Stream& stream) {
  if (dead_ || stream.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  wake_writer();
}

void Connection::consumed(Stream& stream, std::size_t bytes) {
  if (dead_ || bytes == 0) return;
  if (stream.closed) {
    nghttp2_session_consume_connection(session_, bytes);
  } else {
    nghttp2_session_consume(session_, stream.id, bytes);
  }
  wake_writer();
}

// Waits until the session has taken everything handed to it; false when the stream is gone.
asio::awaitable<bool> Connection::wait_drained(Stream& stream) {
  if (!dead_ && !stream.closed) {
    nghttp2_session_resume_data(session_, stream.id);
    wake_writer();
  }
  while (!stream.out.empty() && !stream.closed && !dead_) co_await stream.signal.wait();
  co_return !stream.closed && !dead_;
}

// As wait_drained, but only until at most one piece is left, so that the next one can be read while that
// one goes out; false when the stream is gone.
asio::awaitable<bool> Connection::wait_room(Stream& stream) {
  if (!dead_ && !stream.closed) {
    nghttp2_session_resume_data(session_, stream.id);
    wake_writer();
  }
  while (stream.out.held() > kChunkSize && !stream.closed && !dead_) co_await stream.signal.wait();
  co_return !stream.closed && !dead_;
}

// The next piece of upload, or nothing once the client has ended it (or the stream is gone).
asio::awaitable<std::optional<std::string>> Connection::next_upload(Stream& stream) {
  while (stream.in.empty() && !stream.in_ended && !stream.closed && !dead_) co_await stream.signal.wait();
  if (stream.in.empty()) co_return std::nullopt;
  co_return std::exchange(stream.in, std::string());
}

asio::awaitable<void> Connection::serve_stream(std::shared_ptr<Stream> stream) {
  auto keep_alive = shared_from_this();
  // Reset by the client before its handling began: nothing is looked up, decided or logged for it.
  if (stream->closed || dead_) co_return;
  // HTTP/2 lets a field be longer than an HTTP/1.1 message to the upstream can carry.
  if (!std::all_of(stream->head.fields.begin(), stream->head.fields.end(), [](const HeaderField& f) {
        return fits_field_container(f.name.size(), f.value.size());
      })) {
    co_return respond_plain(*stream, bad_request_response(
                                         "malformed request: " +
                                         beast::error_code(http::error::header_limit).message()));
  }
  if (stream->head.method == "CONNECT") {
    co_await serve_connect(stream);
  } else {
    co_await serve_plain(stream);
  }
}

asio::awaitable<void> Connection::serve_connect(std::shared_ptr<Stream> stream) {
  Stream& s = *stream;
  auto request = AdmissionRequest::connect(std::move(s.head.target));
  auto admission = co_await admit(context_, std::move(request), &s.closed);
  if (const auto* refusal = std::get_if<Refusal>(&admission)) co_return respond_plain(s, refusal->response);
  const auto* admitted = std::get_if<Admitted>(&admission);
  if (!admitted) co_return;
  auto connection = co_await connect_to_addresses(admitted->addresses, admitted->destination.port);
  if (!connection.socket) {
    std::cerr << "sandbox: CONNECT target connection failed (session=" + context_.session_id +
                     "): " + connection.error + "\n";
    co_return respond_plain(s, bad_gateway_response("Failed to connect to target: " + connection.error));
  }
  tcp::socket target = std::move(*connection.socket);
  if (s.closed) co_return;
  PeerLink link(s, target);
  respond_streaming(s, 200, {});
  std::optional<std::string> error;
  auto uplink = [&]() -> asio::awaitable<void> {
    while (auto piece = co_await next_upload(s)) {
      auto [ec, n] = co_await asio::async_write(target, asio::buffer(*piece), use_tuple);
      if (ec) {
        if (!error && !s.closed) error = io_error_text(ec);
        co_return;
      }
      consumed(s, piece->size());
    }
    boost::system::error_code ignored;
    if (!s.closed) target.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto downlink = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto room = s.out.room(kChunkSize, kMinRoom);
      auto [ec, n] = co_await target.async_read_some(asio::buffer(room), use_tuple);
      s.out.commit(n);
      if (ec == asio::error::eof) s.out_ended = true;
      else if (ec) s.out_failed = true;
      bool open = false;
      if (ec) {
        open = co_await wait_drained(s);
      } else {
        open = co_await wait_room(s);
      }
      if (!open || ec) {
        if (ec && ec != asio::error::eof && !error && !s.closed) error = io_error_text(ec);
        co_return;
      }
    }
  };
  co_await (uplink() && downlink());
  if (error) {
    reset(s);
    report_tunnel_error(context_.session_id, *error);
  }
}

// The length the client declared for its upload; the library has refused a stream whose Content-Length is no
// number, or is given twice.
std::optional<std::uint64_t> declared_length(const std::vector<HeaderField>& fields) {
  std::optional<std::uint64_t> length;
  for (const auto& f : fields) {
    if (!common::equals_ascii_ignoring_case(f.name, "content-length")) continue;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), value);
    if (ec == std::errc() && end == f.value.data() + f.value.size()) length = value;
  }
  return length;
}

asio::awaitable<void> Connection::serve_plain(std::shared_ptr<Stream> stream) {
  Stream& s = *stream;
  bool head_request = s.head.method == "HEAD";
  std::optional<std::uint64_t> content_length = declared_length(s.head.fields);
  auto request = AdmissionRequest::plain(std::move(s.head));
  auto admission = co_await admit(context_, std::move(request), &s.closed);
  if (const auto* refusal = std::get_if<Refusal>(&admission)) co_return respond_plain(s, refusal->response);
  auto* admitted = std::get_if<Admitted>(&admission);
  if (!admitted) co_return;
  auto connection = co_await connect_to_addresses(admitted->addresses, admitted->destination.port);
  if (!connection.socket) {
    co_return respond_plain(s, bad_request_response("error trying to connect: " + connection.error));
  }
  tcp::socket upstream = std::move(*connection.socket);
  if (s.closed) co_return;
  PeerLink link(s, upstream);
  UpstreamExchange exchange(upstream, *context_.head_budget);

  // The head, then the upload as it comes: with the client's length when it gave one, chunked otherwise.
  RequestFraming framing = RequestFraming::none();
  if (content_length) {
    framing = RequestFraming::of_length(*content_length);
  } else if (!s.in_ended || !s.in.empty()) {
    framing = RequestFraming::chunked();
  }
  auto hec = co_await exchange.send_head(std::move(*admitted->forward), framing);
  admitted->forward.reset();
  if (hec) co_return respond_plain(s, bad_request_response(exchange_error_text(hec)));
  bool upload_done = false;
  auto upload = [&]() -> asio::awaitable<void> {
    while (auto piece = co_await next_upload(s)) {
      if (auto ec = co_await exchange.send_piece({piece->data(), piece->size()})) co_return;
      consumed(s, piece->size());
    }
    if (!s.closed) co_await exchange.send_end(s.trailers);
    upload_done = true;
  };
  bool started = false;
  bool busy = false;
  std::string failure;
  auto download = [&]() -> asio::awaitable<void> {
    // Interim answers end at this hop.
    auto answer = co_await exchange.read_final_head(head_request);
    if (answer.failure != UpstreamExchange::FinalHead::Failure::None) {
      busy = answer.failure == UpstreamExchange::FinalHead::Failure::Busy;
      failure = std::move(answer.error);
    } else if (answer.head.status == 101) {
      failure = std::string(kSwitchedProtocols);
    } else {
      started = true;
      respond_streaming(s, answer.head.status, answer.head.fields);
      exchange.release_head();
      while (!exchange.body_done()) {
        // Each read is passed on as it comes, so that a body the upstream sends slowly is not held back.
        auto piece = co_await exchange.read_piece(s.out.room(kChunkSize, kMinRoom));
        s.out.commit(piece.size);
        if (piece.error) {
          // A body that broke off upstream is reset once what arrived of it is out (read_out does), never
          // ended as if whole.
          s.out_failed = true;
          co_await wait_drained(s);
          co_return;
        }
        if (!co_await wait_room(s)) co_return;
      }
      s.out_ended = true;
      co_await wait_drained(s);
      co_return;
    }
    if (!upload_done) {
      boost::system::error_code ignored;
      upstream.close(ignored);
      s.signal.notify();
    }
  };
  co_await (upload() && download());
  if (!started) respond_plain(s, busy ? busy_response() : bad_request_response(failure));
}

}  // namespace

asio::awaitable<void> serve_http2_connection(tcp::socket socket, ProxyContext context) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(context));
  co_await connection->run();
}

}  // namespace sandbox::network
