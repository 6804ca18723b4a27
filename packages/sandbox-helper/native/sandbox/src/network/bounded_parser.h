// HTTP/1.1 message parsers whose single fields are bounded by what the field container can hold, so that an
// oversized field is a parse error of its one message instead of an exception.
//
//   network::BoundedRequestParser parser;
//   parser.header_limit(limit);
//   auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);  // header_limit on a
//                                                                                       // 70,000-byte field
//
// Why: the library's field container stores a field's name and value lengths in 16 bits and throws when a
// field does not fit; the library's parser lets that exception escape from inside the read, where nothing
// of the connection can catch it and it ends the whole process. The check here turns it into the error the
// header limit gives, before anything is stored.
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
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (!fits_field_container(name_string.size(), value.size())) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using BoundedRequestParser = BoundedParser<true>;
using BoundedResponseParser = BoundedParser<false>;

}  // namespace sandbox::network
