// HTTP/1.1 message parsers whose single fields are bounded by what the field container can hold, so that an
// oversized field is a parse error of its one message instead of an exception; and, when asked, whose number
// of fields is bounded too.
//
//   network::BoundedRequestParser parser;
//   parser.header_limit(limit);
//   parser.field_limit(100);   // the 101st field is the error header_limit
//   auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);  // header_limit on a
//                                                                                       // 70,000-byte field
//
// Why: the library's field container stores a field's name and value lengths in 16 bits and throws when a
// field does not fit; the library's parser lets that exception escape from inside the read, where nothing
// of the connection can catch it and it ends the whole process. The check here turns it into the error the
// header limit gives, before anything is stored. Each stored field costs some 80 bytes beyond its text, so a
// head of many tiny fields costs many times its size; the field limit bounds that. Trailer fields are not
// stored at all: no side of the proxy passes them on, and a trailer section is bounded only by the read buffer.
#pragma once

#include <cstddef>
#include <limits>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace sandbox::network {

// The longest name or value one field of the container can hold (it keeps two bytes of its own per part).
constexpr std::size_t kMaxFieldPartSize = std::numeric_limits<std::uint16_t>::max() - 2;

inline bool fits_field_container(std::size_t name_size, std::size_t value_size) {
  return name_size <= kMaxFieldPartSize && value_size <= kMaxFieldPartSize;
}

template <bool isRequest>
class BoundedParser : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
 public:
  // The most fields the head may have; unbounded unless set.
  void field_limit(std::size_t limit) { field_limit_ = limit; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (this->is_header_done()) return;  // a trailer field
    if (!fits_field_container(name_string.size(), value.size()) || fields_ == field_limit_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    ++fields_;
    this->get().insert(name, name_string, value);
  }

  std::size_t field_limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t fields_ = 0;
};

using BoundedRequestParser = BoundedParser<true>;
using BoundedResponseParser = BoundedParser<false>;

}  // namespace sandbox::network
