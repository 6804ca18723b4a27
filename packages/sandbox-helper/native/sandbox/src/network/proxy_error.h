// The proxy's error value: one message behind one of four prefixes, carried as the code base's error.
//
//   return common::fail(network::proxy_error(ProxyErrorKind::Request, "missing host header"));
//   err.message() == "proxy request error: missing host header"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "error.h"

namespace sandbox::network {

enum class ProxyErrorKind : std::uint8_t { Io = 0, Startup = 1, Policy = 2, Request = 3 };

// "proxy io error: ", "proxy startup failed: ", "proxy policy error: ", "proxy request error: ".
std::string_view proxy_error_prefix(ProxyErrorKind kind);

// The error whose message is the display text: the kind's prefix followed by `message`.
common::Error proxy_error(ProxyErrorKind kind, std::string_view message);

// The display text of an I/O error: for a system error the system's message and " (os error N)", otherwise
// the library's own message ("end of stream", ...).
std::string io_error_text(const boost::system::error_code& ec);

// ProxyErrorKind::Io holding the I/O error's text.
common::Error error_from_io(const boost::system::error_code& ec);

}  // namespace sandbox::network
