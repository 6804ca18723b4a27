/*
 * Builds the proxy's errors by putting the kind's fixed prefix before the message. Boost I/O codes
 * become text through the system's message for system-category codes and through Boost's own
 * message for all others.
 */
#include "network/proxy_error.h"

#include <boost/asio/error.hpp>

#include "os_error.h"

namespace sandbox::network {

std::string_view proxy_error_prefix(ProxyErrorKind kind) {
  switch (kind) {
    case ProxyErrorKind::Io: return "proxy io error: ";
    case ProxyErrorKind::Startup: return "proxy startup failed: ";
    case ProxyErrorKind::Policy: return "proxy policy error: ";
    case ProxyErrorKind::Request: return "proxy request error: ";
  }
  // Reached only for a value outside the four enumerators, which then reads as an I/O error.
  return "proxy io error: ";
}

common::Error proxy_error(ProxyErrorKind kind, std::string_view message) {
  std::string text(proxy_error_prefix(kind));
  text += message;
  return common::Error(std::move(text));
}

std::string io_error_text(const boost::system::error_code& ec) {
  // Only system-category values are OS error numbers that os_error_text can word.
  if (ec.category() == boost::system::system_category()) {
#ifdef _WIN32
    return common::os_error_text(static_cast<unsigned long>(ec.value()));
#else
    return common::os_error_text(ec.value());
#endif
  }
  return ec.message();
}

common::Error error_from_io(const boost::system::error_code& ec) {
  return proxy_error(ProxyErrorKind::Io, io_error_text(ec));
}

}  // namespace sandbox::network
