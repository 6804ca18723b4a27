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
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "network/admission.h"
#include "network/bounded_parser.h"
#include "network/byte_budget.h"
#include "network/client_watch.h"
#include "network/http1_message.h"
#include "network/out_queue.h"
#include "network/plain_forward.h"
#include "network/proxy_error.h"
#include "network/proxy_request.h"
#include "network/tunnel.h"
#include "network/upstream_exchange.h"
#include "network/wake_signal.h"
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
// pieces (two of kChunkSize, drawn from the process's total past the first kDownloadAllowance:
// network/download_budget.h), its upstream read buffer (a head of kHeaderLimit, then kFramingLimit, as on
// every upstream exchange: network/http1_message.h) and its decoded headers (kHeaderListLimit per header
// block); per connection, kMaxConcurrentStreams such streams, the uploads of all of them within
// kConnectionWindow and their decoded headers within kConnectionHeaderBytes, plus one write batch
// (kWriteBatch) while it writes. Idle, a connection holds its session and itself, some 27 KiB of heap (25 of
// them the library's session, its 16 KiB frame buffer among them): the read buffer is its thread's
// (thread_read_buffer), the write batch is given back, and no coroutine waits for it (Connection::start).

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
// How much of the session's output one write to the client carries at most, give or take the frame that
// crosses it (a DATA frame, at most kFrameLimit with its header: we set no other payload length).
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::size_t kFrameLimit = 9 + 16 * 1024;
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

struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& executor, ByteBudget::Share download_share)
      : id(stream_id),
        out(std::move(download_share)),
        in_signal(executor),
        out_signal(executor),
        gone_signal(executor) {}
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
  // The library has closed the stream: orderly once both sides have ended it, or by a reset.
  bool closed = false;
  // The client reset the stream, the proxy did, or the connection ended: nothing more reaches the client, and
  // the target or upstream is closed. An orderly close leaves the upload that is held to be written out.
  bool reset = false;
  tcp::socket* peer = nullptr;  // the target or upstream socket, closed when the stream is reset
  // One waiter each (a timer that a second waiter would cancel, and it the first, for ever): the upload and
  // the download of a stream are awaited side by side.
  WakeSignal in_signal;    // its upload: more of it, its end
  WakeSignal out_signal;   // its download: taken by the session, room for more
  WakeSignal gone_signal;  // its client watch: the reset
};

// Writes `bytes` whole, unless the peer takes none of them for `limit` (timed_out; the socket is closed then).
// The write and its guard end each other and are awaited together, never as "the first of" (see
// network/client_watch.h).
asio::awaitable<boost::system::error_code> write_within(tcp::socket& to, std::string_view bytes,
                                                        std::chrono::milliseconds limit) {
  asio::steady_timer guard(to.get_executor());
  guard.expires_after(limit);
  boost::system::error_code result;
  bool written = false;
  auto write = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(bytes), use_tuple);
    result = ec;
    written = true;
    guard.cancel();
  };
  auto watch = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await guard.async_wait(use_tuple);
    if (ec || written) co_return;
    result = asio::error::timed_out;
    boost::system::error_code ignored;
    to.close(ignored);
  };
  co_await (write() && watch());
  co_return result;
}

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
  friend class StreamEvents;
  friend class Http2PlainClient;

 public:
  Connection(tcp::socket socket, ProxyContext context) : socket_(std::move(socket)), context_(std::move(context)) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  void start();

 private:
  bool start_session();
  void read_in(boost::system::error_code ec);
  void write_out();
  void end();
  void fail(int library_error);
  void stop_streams();
  void wake_writer();
  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream);
  asio::awaitable<void> serve_connect(std::shared_ptr<Stream> stream);
  asio::awaitable<void> serve_plain(std::shared_ptr<Stream> stream);
  void respond_plain(Stream& stream, const PlainResponse& response);
  void respond_streaming(Stream& stream, unsigned status, const std::vector<HeaderField>& fields);
  void reset(Stream& stream);
  void consumed(Stream& stream, std::size_t bytes);
  asio::awaitable<bool> wait_drained(Stream& stream);
  asio::awaitable<bool> wait_room(Stream& stream);
  asio::awaitable<std::span<char>> download_room(Stream& stream);
  asio::awaitable<std::optional<std::string>> next_upload(Stream& stream);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self);
  static ssize_t read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*);

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  tcp::socket socket_;
  ProxyContext context_;
  nghttp2_session* session_ = nullptr;
  std::string pending_;        // the batch being written to the client
  bool writing_ = false;       // a write of pending_ is under way
  bool write_queued_ = false;  // the writer's next turn is queued
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t header_bytes_ = 0;  // of every stream in streams_
  bool dead_ = false;
  bool failing_ = false;      // only the session's last frames are left to write
  bool finished_ = false;     // the session has nothing more to write or read
  bool reader_done_ = false;  // the client has closed its side, or the socket failed
};

// What a stream's client does while its handling waits: it resets the stream, or its connection ends. Its
// END_STREAM is no such event: it only ends the upload.
class StreamEvents final : public ClientEvents {
 public:
  StreamEvents(Connection& connection, Stream& stream) : connection_(connection), stream_(stream) {}

  asio::awaitable<std::optional<ClientEvent>> next() override {
    while (!stream_.reset && !connection_.dead_) {
      if (interrupted_) co_return std::nullopt;
      co_await stream_.gone_signal.wait();
    }
    co_return ClientEvent::Gone;
  }
  void interrupt() override {
    interrupted_ = true;
    stream_.gone_signal.notify();
  }
  void resume() override { interrupted_ = false; }
  // The connection's end resets every stream it holds.
  const bool* gone_flag() const override { return &stream_.reset; }

 private:
  Connection& connection_;
  Stream& stream_;
  bool interrupted_ = false;
};

// A plain request on a stream: the upload as the client's DATA frames bring it, given back to the flow-control
// windows as it goes upstream; the answer as HEADERS and DATA frames, its pieces held to what the stream's
// window lets out.
class Http2PlainClient final : public PlainClient {
 public:
  Http2PlainClient(Connection& connection, Stream& stream, std::optional<std::uint64_t> declared_length)
      : connection_(connection), stream_(stream), events_(connection, stream), declared_length_(declared_length) {}

  ClientEvents& events() override { return events_; }

  // With the client's length when it gave one; chunked when a body may still come.
  RequestFraming upload_framing() override {
    if (declared_length_) return RequestFraming::of_length(*declared_length_);
    if (!stream_.in_ended || !stream_.in.empty()) return RequestFraming::chunked();
    return RequestFraming::none();
  }

  asio::awaitable<UploadPiece> next_upload() override {
    auto piece = co_await connection_.next_upload(stream_);
    if (piece) {
      piece_ = std::move(*piece);
      co_return UploadPiece{piece_, false, std::nullopt};
    }
    if (stream_.in_ended) co_return UploadPiece{{}, true, std::nullopt};
    co_return UploadPiece{{}, false, std::string("stream reset")};
  }
  void upload_forwarded(std::size_t bytes) override { connection_.consumed(stream_, bytes); }
  std::vector<HeaderField> upload_trailers() override { return stream_.trailers; }
  // The client ends or resets its stream itself; an answer that came first does not cut its upload off.
  bool upload_outlives_answer() const override { return true; }
  void attach_upstream(tcp::socket* upstream) override { stream_.peer = upstream; }

  // Interim answers end at this hop.
  asio::awaitable<bool> pass_interim(const ResponseHead&) override { co_return true; }

  asio::awaitable<AnswerEnd> answer(UpstreamExchange& exchange, ResponseHead head, std::string& refusal) override {
    if (head.status == 101) {
      refusal = std::string(kSwitchedProtocols);
      co_return AnswerEnd::Refused;
    }
    started_ = true;
    connection_.respond_streaming(stream_, head.status, head.fields);
    head.fields = {};
    exchange.release_head();
    while (!exchange.body_done()) {
      auto room = co_await connection_.download_room(stream_);
      if (room.empty()) co_return AnswerEnd::Broken;
      // Each read is passed on as it comes, so that a body the upstream sends slowly is not held back.
      auto piece = co_await exchange.read_piece(room);
      stream_.out.commit(piece.size);
      if (piece.error) {
        // A body that broke off upstream is reset once what arrived of it is out (read_out does), never
        // ended as if whole.
        stream_.out_failed = true;
        co_await connection_.wait_drained(stream_);
        co_return AnswerEnd::Broken;
      }
      if (!co_await connection_.wait_room(stream_)) co_return AnswerEnd::Broken;
    }
    stream_.out_ended = true;
    co_await connection_.wait_drained(stream_);
    co_return stream_.reset ? AnswerEnd::Broken : AnswerEnd::Whole;
  }

  bool answer_started() const override { return started_; }
  asio::awaitable<void> refuse(const PlainResponse& response) override {
    connection_.respond_plain(stream_, response);
    co_return;
  }

 private:
  Connection& connection_;
  Stream& stream_;
  StreamEvents events_;
  std::optional<std::uint64_t> declared_length_;
  std::string piece_;
  bool started_ = false;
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

// The reader and the writer are handlers, not coroutines: between two reads a connection waits for the socket
// alone, between two writes for nothing at all, and what it holds then is its session and itself, no
// coroutine frames (some 4 KiB a connection, measured). The handlers under way own the connection; it ends
// with the last of them and of its streams' handlings.
void Connection::start() {
  boost::system::error_code ec;
  // Reads take the thread's buffer only for a read that does not wait (thread_read_buffer).
  socket_.non_blocking(true, ec);
  if (ec || !start_session()) return;
  read_in({});
  wake_writer();
}

void Connection::end() {
  if (dead_) return;
  dead_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  stop_streams();
}

// No stream is served on: their targets and upstreams are closed and their handlings wake up to end.
void Connection::stop_streams() {
  boost::system::error_code ignored;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->reset = true;
    if (stream->peer) stream->peer->close(ignored);
    stream->in_signal.notify();
    stream->out_signal.notify();
    stream->gone_signal.notify();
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

// Where the client's bytes are read to, shared by every connection that the calling thread serves. A
// connection holds it only from a read that does not wait (the socket is non-blocking) to the end of the
// session's handling of what was read, with no wait in between, so no two connections ever hold it at once,
// however the threads run them (a strand's handlers may move between threads, but never in the middle of a
// handler). Why not a buffer of each connection's own: it would be held for the connection's life, idle or
// not, and 8,000 idle connections held 2 GiB that way; one taken only while data flows would cost an
// allocation per read instead of none. Made on the thread's first read, so a thread that serves no HTTP/2
// holds none.
std::span<std::uint8_t> thread_read_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  return {buffer.get(), kChunkSize};
}

// Reads what the client has sent, while it has sent something, and hands it to the session; then waits for
// more. One read hands the session at most kChunkSize. With every stream cut off at kHeaderListLimit, the worst
// of decoding it (some 60 streams of one-byte references to a 4,000-byte table entry) measured 34 ms, after
// which the other connections of this executor have their turn: each read that brought bytes is followed by a
// turn of the executor, as the completion of an asynchronous read would be.
void Connection::read_in(boost::system::error_code ec) {
  if (!ec && !dead_) {
    auto buffer = thread_read_buffer();
    std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      socket_.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this()](boost::system::error_code wait_ec) { self->read_in(wait_ec); });
      return;
    }
    if (n > 0 && !dead_) {
      auto fed = nghttp2_session_mem_recv(session_, buffer.data(), n);
      if (fed < 0) fail(static_cast<int>(fed));
      wake_writer();
    }
    if (!ec && !dead_) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read_in({}); });
      return;
    }
  }
  reader_done_ = true;
  // Once failing, the writer ends the connection when the GOAWAY is out (or cannot go out).
  if (!failing_ || finished_) end();
}

// Queued, never run at once: it is called from inside the session's callbacks, where the session may not be
// asked for output.
void Connection::wake_writer() {
  if (writing_ || write_queued_ || dead_ || finished_) return;
  write_queued_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->write_queued_ = false;
    self->write_out();
  });
}

// Writes what the session has to send, a batch at a time, until it has nothing more. The batch is given back
// whenever the session has nothing to write, so that an idle connection holds none of it; a batch of more than
// one frame is made at its full size at once, not grown frame by frame.
void Connection::write_out() {
  if (dead_ || writing_ || finished_) return;
  pending_.clear();
  while (pending_.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return end();
    if (n == 0) break;
    if (!pending_.empty() && pending_.capacity() < kWriteBatch) pending_.reserve(kWriteBatch + kFrameLimit);
    pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (pending_.empty()) {
    std::string().swap(pending_);
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // The session is over and all it had to write (a GOAWAY, say) is written. Closing with bytes of the
      // client still unread would reset the connection, which can destroy that on its way; the client's own
      // close ends the connection instead, as the reader sees it.
      finished_ = true;
      stop_streams();
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      if (reader_done_) end();
    }
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(pending_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->end();
                      self->write_out();
                    });
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* conn = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    conn->streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id, conn->socket_.get_executor(),
                                                                   conn->context_.download_budget->share());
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
    } else if (stream->path == "*" && (stream->scheme.empty() || stream->scheme == "http")) {
      // A request of the server as a whole (OPTIONS *): on HTTP/1.1 its line carries "*" and the Host field the
      // server, and so it goes on here.
      stream->head.target = "*";
      if (!stream->authority.empty())
        stream->head.fields.insert(stream->head.fields.begin(), {"host", stream->authority});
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
    stream->in_signal.notify();
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Whatever its code: a stream that ends by a reset has been given up (the library closes it next).
    stream->reset = true;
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
  stream->in_signal.notify();
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self) {
  auto* conn = static_cast<Connection*>(self);
  auto stream = conn->find(stream_id);
  if (!stream) return 0;
  stream->closed = true;
  if (error_code != NGHTTP2_NO_ERROR) stream->reset = true;
  if (stream->reset) {
    boost::system::error_code ignored;
    if (stream->peer) stream->peer->close(ignored);
    // Upload that will never be forwarded still counts against the connection's window.
    if (!stream->in.empty()) nghttp2_session_consume_connection(conn->session_, stream->in.size());
    stream->in.clear();
    stream->gone_signal.notify();
  }
  // Closed in order (both sides have ended it), the upload that is held is still written out; its handling
  // gives the window back as it goes.
  stream->in_signal.notify();
  stream->out_signal.notify();
  conn->header_bytes_ -= stream->header_bytes;
  conn->streams_.erase(stream_id);
  return 0;
}

ssize_t Connection::read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t n = stream->out.take(buf, length);
  // Room for the stream's next piece, or everything taken.
  if (n > 0 && stream->out.held() <= kChunkSize) stream->out_signal.notify();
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
  while (!stream.out.empty() && !stream.closed && !dead_) co_await stream.out_signal.wait();
  co_return !stream.closed && !dead_;
}

// As wait_drained, but only until at most one piece is left, so that the next one can be read while that
// one goes out; false when the stream is gone.
asio::awaitable<bool> Connection::wait_room(Stream& stream) {
  if (!dead_ && !stream.closed) {
    nghttp2_session_resume_data(session_, stream.id);
    wake_writer();
  }
  while (stream.out.held() > kChunkSize && !stream.closed && !dead_) co_await stream.out_signal.wait();
  co_return !stream.closed && !dead_;
}

// Room for the stream's next read: at once while the process's total has room or the stream's allowance is
// free, else once the client has taken what the stream holds (network/download_budget.h). Empty when the
// stream is gone.
asio::awaitable<std::span<char>> Connection::download_room(Stream& stream) {
  for (;;) {
    if (stream.closed || dead_) co_return std::span<char>();
    auto room = stream.out.room(kChunkSize, kMinRoom);
    if (!room.empty()) co_return room;
    nghttp2_session_resume_data(session_, stream.id);
    wake_writer();
    co_await stream.out_signal.wait();
  }
}

// The next piece of upload, or nothing once the client has ended it (or the stream is gone). A stream closed
// in order still gives what it holds.
asio::awaitable<std::optional<std::string>> Connection::next_upload(Stream& stream) {
  while (stream.in.empty() && !stream.in_ended && !stream.reset && !dead_) co_await stream.in_signal.wait();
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
  StreamEvents events(*this, s);
  ClientWatch watch(events, context_.quiet_after_client_end, socket_.get_executor());
  auto request = AdmissionRequest::connect(std::move(s.head.target));
  auto admission = co_await watch.during(admit(context_, std::move(request), watch.gone_flag(), watch.lookup_ticket()));
  if (!admission) co_return;
  if (const auto* refusal = std::get_if<Refusal>(&*admission)) co_return respond_plain(s, refusal->response);
  const auto* admitted = std::get_if<Admitted>(&*admission);
  if (!admitted) co_return;
  auto connection = co_await watch.during(connect_to_addresses(admitted->addresses, admitted->destination.port));
  if (!connection) co_return;
  if (!connection->socket) {
    std::cerr << "sandbox: CONNECT target connection failed (session=" + context_.session_id +
                     "): " + connection->error + "\n";
    co_return respond_plain(s, bad_gateway_response("Failed to connect to target: " + connection->error));
  }
  tcp::socket target = std::move(*connection->socket);
  if (s.closed) co_return;
  PeerLink link(s, target);
  respond_streaming(s, 200, {});
  std::optional<std::string> error;
  auto uplink = [&]() -> asio::awaitable<void> {
    while (auto piece = co_await next_upload(s)) {
      boost::system::error_code ec;
      if (s.in_ended) {
        // The client has ended its side: what it sent is written out while the target takes it.
        ec = co_await write_within(target, *piece, context_.quiet_after_client_end);
      } else {
        auto [wec, n] = co_await asio::async_write(target, asio::buffer(*piece), use_tuple);
        ec = wec;
      }
      if (ec) {
        if (!error && !s.reset) error = io_error_text(ec);
        co_return;
      }
      consumed(s, piece->size());
    }
    boost::system::error_code ignored;
    if (!s.reset) target.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto downlink = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto room = co_await download_room(s);
      if (room.empty()) co_return;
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
        if (ec && ec != asio::error::eof && !error && !s.reset) error = io_error_text(ec);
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
  Http2PlainClient client(*this, s, declared_length(s.head.fields));
  co_await forward_plain_request(context_, std::move(s.head), client);
}

}  // namespace

void serve_http2_connection(tcp::socket socket, ProxyContext context) {
  std::make_shared<Connection>(std::move(socket), std::move(context))->start();
}

}  // namespace sandbox::network
