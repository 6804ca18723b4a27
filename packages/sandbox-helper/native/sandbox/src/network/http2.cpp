#include "network/http2.h"

namespace sandbox::network {

boost::asio::awaitable<void> serve_http2_connection(boost::asio::ip::tcp::socket socket, ProxyContext context) {
  (void)context;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return;
}

}  // namespace sandbox::network
