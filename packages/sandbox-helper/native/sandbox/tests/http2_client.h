// An HTTP/2 client for the proxy's tests (prior knowledge, on loopback), so that a table of requests can run
// against the HTTP/2 front end as well as the HTTP/1.1 one. The library's client session does the framing and
// the header compression; every stream's answer is kept whole, for the test to look at.
//
//   Http2TestClient client(proxy_port);
//   auto id = client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test"}, {":path", "/"}});
//   ASSERT_TRUE(client.run_until([&] { return client.stream(id).ended; }));
//   EXPECT_EQ(client.stream(id).status, "200");
//
// Each wait is bounded only as a safety net (a proxy that never answers fails the case instead of stalling the
// suite); nothing is timed.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "network/proxy_request.h"

namespace sandbox::network {

class Http2TestClient {
 public:
  // What one stream has received so far.
  struct Stream {
    std::string status;  // ":status"
    std::vector<HeaderField> fields;
    std::string body;
    bool ended = false;  // closed, orderly or not
    bool reset = false;  // closed with an error code before its end
  };

  // `settings` are the client's SETTINGS (NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE 0: it grants the proxy no
  // window for any stream).
  explicit Http2TestClient(std::uint16_t port, const std::vector<nghttp2_settings_entry>& settings = {})
      : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Http2TestClient() { nghttp2_session_del(session_); }
  Http2TestClient(const Http2TestClient&) = delete;
  Http2TestClient& operator=(const Http2TestClient&) = delete;

  // Opens a stream: `fields` as given (pseudo-fields first), then `body` when there is one, ended with the
  // stream. Returns the stream's id.
  std::int32_t request(const std::vector<HeaderField>& fields, std::optional<std::string> body = std::nullopt) {
    std::vector<nghttp2_nv> nva;
    for (const auto& f : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    Upload* upload = nullptr;
    if (body) {
      uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0}));
      upload = uploads_.back().get();
      provider.source.ptr = upload;
      provider.read_callback = read_upload;
    }
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), upload ? &provider : nullptr,
                                             nullptr);
    streams_[id];
    return id;
  }

  // Resets the stream (CANCEL), as a client that gives it up does.
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges frames until `done` holds, the connection ends or `limit` passes; whether `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!flush()) closed_ = true;
      if (done()) return true;
      if (closed_) return false;
      boost::system::error_code error;
      std::size_t got = 0;
      bool read = false;
      socket_.async_read_some(boost::asio::buffer(buffer_), [&](boost::system::error_code ec, std::size_t n) {
        error = ec;
        got = n;
        read = true;
      });
      io_.restart();
      while (!read && io_.run_one_until(deadline) > 0) {
      }
      if (!read) {
        socket_.cancel();
        io_.restart();
        io_.run();
        return false;
      }
      if (got > 0 && nghttp2_session_mem_recv(session_, buffer_, got) < 0) closed_ = true;
      if (error) closed_ = true;
    }
  }

  // Runs until the stream has ended.
  bool run_until_ended(std::int32_t id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return run_until([&] { return stream(id).ended; }, limit);
  }

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  // Whether the proxy has ended the connection.
  bool closed() const { return closed_; }

 private:
  struct Upload {
    std::string bytes;
    std::size_t sent;
  };

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      boost::system::error_code ec;
      boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) return false;
    }
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* upload = static_cast<Upload*>(source->ptr);
    std::size_t n = std::min(length, upload->bytes.size() - upload->sent);
    std::copy_n(upload->bytes.data() + upload->sent, n, buf);
    upload->sent += n;
    if (upload->sent == upload->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
    auto& stream = static_cast<Http2TestClient*>(self)->streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      stream.status = std::move(v);
    } else {
      stream.fields.push_back({std::move(n), std::move(v)});
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* self) {
    static_cast<Http2TestClient*>(self)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self) {
    auto& stream = static_cast<Http2TestClient*>(self)->streams_[id];
    stream.ended = true;
    stream.reset = error_code != NGHTTP2_NO_ERROR;
    return 0;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::uint8_t buffer_[65536];
  bool closed_ = false;
};

}  // namespace sandbox::network
