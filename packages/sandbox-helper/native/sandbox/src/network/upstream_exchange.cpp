#include "network/upstream_exchange.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "network/http1_message.h"
#include "network/proxy_error.h"
#include "network/tunnel.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The least a read of the body takes at a time: a read of a few hundred bytes would cost a call each.
constexpr std::size_t kBodyReadFloor = 16 * 1024;

}  // namespace

bool is_interim_status(unsigned status) { return status >= 100 && status < 200 && status != 101; }

std::string exchange_error_text(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return std::string(kEndedEarly);
  }
  return io_error_text(ec);
}

UpstreamExchange::UpstreamExchange(tcp::socket& upstream, HeadBudget& budget) : upstream_(upstream), budget_(budget) {}

UpstreamExchange::~UpstreamExchange() = default;

asio::awaitable<boost::system::error_code> UpstreamExchange::send_head(ForwardRequest forward, RequestFraming framing) {
  framing_ = framing;
  http::request<http::empty_body> out;
  out.method_string(forward.method);
  out.target(forward.path);
  out.version(11);
  for (const auto& field : forward.fields) out.insert(field.name, field.value);
  if (framing.kind == RequestFraming::Kind::Chunked) {
    out.chunked(true);
  } else if (framing.kind == RequestFraming::Kind::Length) {
    out.content_length(framing.length);
  }
  // The forwarded head is dropped once written.
  forward = {};
  http::request_serializer<http::empty_body> sr{out};
  auto [ec, n] = co_await http::async_write_header(upstream_, sr, use_tuple);
  moved_ += n;
  co_return ec;
}

asio::awaitable<boost::system::error_code> UpstreamExchange::send_piece(std::span<const char> piece) {
  auto ec = co_await write_body_piece(upstream_, piece, framing_.kind == RequestFraming::Kind::Chunked);
  if (!ec) moved_ += piece.size();
  co_return ec;
}

asio::awaitable<boost::system::error_code> UpstreamExchange::send_end(std::span<const HeaderField> trailers) {
  if (framing_.kind != RequestFraming::Kind::Chunked) co_return boost::system::error_code{};
  auto ec = co_await write_last_chunk(upstream_, trailers);
  if (!ec) ++moved_;
  co_return ec;
}

asio::awaitable<UpstreamExchange::FinalHead> UpstreamExchange::read_final_head(bool head_request,
                                                                               const InterimHandler* interim) {
  FinalHead result;
  for (;;) {
    parser_ = std::make_unique<BoundedResponseParser>();
    parser_->header_limit(kHeaderLimit);
    parser_->field_limit(kFieldLimit);
    parser_->body_limit(boost::none);
    if (head_request) parser_->skip(true);
    share_ = budget_.share();
    auto ec = co_await read_head(upstream_, buffer_, *parser_, share_);
    moved_ += buffer_.size();
    if (ec) {
      bool busy = ec == kHeadsBusy;
      result.failure = busy ? FinalHead::Failure::Busy : FinalHead::Failure::Unreadable;
      result.error = busy ? std::string(kHeadsBusyText) : exchange_error_text(ec);
      co_return result;
    }
    shrink_after_head(buffer_);
    auto& response = parser_->get();
    ResponseHead head;
    head.status = response.result_int();
    head.reason = std::string(response.reason());
    for (const auto& field : response) {
      head.fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    // The head lives on in `head` alone until it is passed on.
    response.clear();
    auto tokens = connection_tokens(head.fields);
    std::erase_if(head.fields, [&](const HeaderField& f) { return is_hop_by_hop_field(f.name, tokens); });
    head.bodiless = head_request || head.status == 101 || head.status == 204 || head.status == 304;
    head.body_done = parser_->is_done();
    if (!parser_->chunked()) {
      if (auto length = parser_->content_length()) head.length = *length;
    }
    if (is_interim_status(head.status)) {
      if (interim && !co_await (*interim)(head)) {
        result.failure = FinalHead::Failure::Stopped;
        co_return result;
      }
      continue;
    }
    result.head = std::move(head);
    co_return result;
  }
}

void UpstreamExchange::release_head() { share_.release(); }

bool UpstreamExchange::body_done() const { return !parser_ || parser_->is_done(); }

asio::awaitable<UpstreamExchange::Piece> UpstreamExchange::read_piece(std::span<char> room) {
  if (!reading_body_) {
    prepare_for_body(buffer_);
    reading_body_ = true;
  }
  // The body comes through the buffer into `room`, and a read takes as much as the buffer has free: while it
  // is empty, the buffer is made no larger than the room (at most kFramingLimit, as before), so that what
  // the room cannot take does not wait there. An HTTP/2 stream whose client takes little reads into small
  // rooms and keeps no larger buffer; a framing line longer than the room still grows it, up to
  // kFramingLimit.
  std::size_t fitting = std::clamp(room.size(), kBodyReadFloor, kFramingLimit);
  if (buffer_.size() == 0 && buffer_.capacity() > fitting) buffer_.shrink_to_fit();
  if (buffer_.capacity() < fitting) buffer_.reserve(fitting);
  parser_->get().body().data = room.data();
  parser_->get().body().size = room.size();
  auto [ec, n] = co_await http::async_read_some(upstream_, buffer_, *parser_, use_tuple);
  if (ec == http::error::need_buffer) ec = {};
  moved_ += n;
  co_return Piece{room.size() - parser_->get().body().size, ec};
}

asio::awaitable<bool> UpstreamExchange::relay_body_to(tcp::socket& to) {
  std::uint64_t left = parser_->content_length().value_or(0);
  std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
  auto [ec, n] = co_await asio::async_write(to, asio::buffer(buffer_.data(), early), use_tuple);
  if (ec) co_return false;
  buffer_.consume(early);
  auto error = co_await relay_exactly(upstream_, to, left - early, &moved_);
  co_return !error;
}

}  // namespace sandbox::network
