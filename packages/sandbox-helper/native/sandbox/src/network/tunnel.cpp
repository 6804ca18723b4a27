#include "network/tunnel.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/proxy_error.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Large enough that a bulk transfer takes few calls; one per direction of every tunnel.
constexpr std::size_t kRelayBufferSize = 256 * 1024;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Set once either direction has failed. A socket's wait can end without a cause (the runtime does not
// promise otherwise), and a cancellation that lands between such an end and the next wait would be lost;
// each direction therefore looks at this before every wait. Both directions run on the connection's executor,
// which runs one handler at a time, so the look and the cancellation cannot interleave.
struct RelayStop {
  bool requested = false;
};

// The text a direction ends with when the other one has failed first; never shown, as the first failure is.
constexpr std::string_view kStopped = "relay stopped";

// After a direction's end of stream: the writer's half-close passes it on.
std::optional<std::string> pass_on_end_of_stream(tcp::socket& to) {
  boost::system::error_code shut;
  to.shutdown(tcp::socket::shutdown_send, shut);
  if (shut && shut != asio::error::not_connected) return io_error_text(shut);
  return std::nullopt;
}

// How much a direction may still move: everything up to the reader's end of stream (a tunnel), or a count
// of bytes that must all arrive (a message body of known length), which the direction counts down.
// What it has moved is counted in `moved`, when given.
struct Budget {
  std::optional<std::uint64_t> left;
  std::uint64_t* moved = nullptr;
  bool spent() const { return left && *left == 0; }
  std::size_t cap(std::size_t size) const {
    return left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, size)) : size;
  }
  void take(std::size_t n) {
    if (left) *left -= n;
    if (moved) *moved += n;
  }
};

// A reader's end of stream: passed on as a half-close in a tunnel, a failure before a counted end.
std::optional<std::string> end_of_stream(tcp::socket& to, const Budget& budget) {
  if (budget.left) return std::string(kEndedEarly);
  return pass_on_end_of_stream(to);
}

// When a socket had nothing to give or no room: waits until it is ready. Nothing when the direction goes on,
// else its end: the other direction has failed first, or the wait's own error.
asio::awaitable<std::optional<std::string>> wait_until_ready(tcp::socket& socket, tcp::socket::wait_type wait,
                                                             const RelayStop& stop) {
  if (stop.requested) co_return std::string(kStopped);
  auto [wait_ec] = co_await socket.async_wait(wait, use_tuple);
  if (wait_ec) co_return io_error_text(wait_ec);
  co_return std::nullopt;
}

// One direction through a buffer of the relay's own: reads whatever is ready and writes all of it; at end of
// stream half-closes the writer. The sockets are non-blocking and are tried directly first: the runtime is
// asked to wait only when a socket has nothing to give or no room, which spares bulk transfers a scheduling
// round per read and write.
asio::awaitable<std::optional<std::string>> copy_buffered(tcp::socket& from, tcp::socket& to, const RelayStop& stop,
                                                          Budget budget) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kRelayBufferSize);
  while (!budget.spent()) {
    boost::system::error_code read_ec;
    std::size_t n = from.read_some(asio::buffer(buffer.get(), budget.cap(kRelayBufferSize)), read_ec);
    if (would_block(read_ec)) {
      if (auto end = co_await wait_until_ready(from, tcp::socket::wait_read, stop)) co_return end;
      continue;
    }
    for (std::size_t done = 0; done < n;) {
      boost::system::error_code write_ec;
      std::size_t written = to.write_some(asio::buffer(buffer.get() + done, n - done), write_ec);
      if (!write_ec && written == 0) co_return "write zero byte into writer";
      done += written;
      if (would_block(write_ec)) {
        if (auto end = co_await wait_until_ready(to, tcp::socket::wait_write, stop)) co_return end;
      } else if (write_ec) {
        co_return io_error_text(write_ec);
      }
    }
    budget.take(n);
    if (read_ec == asio::error::eof) co_return end_of_stream(to, budget);
    if (read_ec) co_return io_error_text(read_ec);
  }
  co_return std::nullopt;
}

#ifdef __linux__
// Why a second way on Linux: on loopback, where copying is the whole cost, a relay that copies every byte
// out of one socket and into the other does twice the work of either end of a direct connection and gets
// to about half its speed; spreading the two copies over two threads loses more to waking each other than
// it gains. splice() moves the bytes from socket to pipe to socket as page references, without copying
// them, so a tunnel keeps up with a direct connection. The peers see the same as with copy_buffered: the
// pipe is emptied before the next read, so it holds at most its capacity.

// A pipe starts at the system's default capacity (64 KiB) and grows to this once a direction fills it,
// so that bulk transfers move a large chunk per call while quiet tunnels do not hold on to the pages;
// capacity counts against a per-user allowance of pipe pages that the rest of the session shares.
constexpr std::size_t kSplicePipeCapacity = 1024 * 1024;

class SplicePipe {
 public:
  static std::optional<SplicePipe> open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    SplicePipe pipe(fds[0], fds[1]);
    int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    pipe.capacity_ = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    return pipe;
  }
  SplicePipe(SplicePipe&& other) noexcept
      : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)), capacity_(other.capacity_) {}
  SplicePipe& operator=(SplicePipe&& other) noexcept {
    std::swap(read_, other.read_);
    std::swap(write_, other.write_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~SplicePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  int read_end() const { return read_; }
  int write_end() const { return write_; }

  // After a read of `moved` bytes: a pipe that was filled grows, once. A refusal (the user's allowance of
  // pipe pages is spent) keeps the current capacity, which only costs more calls.
  void grow_if_filled(std::size_t moved) {
    if (moved < capacity_ || capacity_ >= kSplicePipeCapacity) return;
    int capacity = ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kSplicePipeCapacity));
    capacity_ = capacity > 0 ? static_cast<std::size_t>(capacity) : kSplicePipeCapacity;
  }

 private:
  SplicePipe(int read, int write) : read_(read), write_(write) {}
  int read_;
  int write_;
  std::size_t capacity_ = 0;
};

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Empty pipes kept for reuse by the relays of one worker thread. A direction holds a pipe only while bytes
// are on their way and hands it back whenever it waits for its reader, so that an idle tunnel costs its two
// sockets alone and thousands of tunnels fit under the descriptor limit; a small stock spares the busy ones
// a pipe's making and growing per wait.
constexpr std::size_t kPipeStockSize = 4;
thread_local std::vector<SplicePipe> pipe_stock;

std::optional<SplicePipe> take_pipe() {
  if (pipe_stock.empty()) return SplicePipe::open();
  SplicePipe pipe = std::move(pipe_stock.back());
  pipe_stock.pop_back();
  return pipe;
}

// Only an empty pipe comes back; one beyond the stock's size is closed.
void give_back_pipe(std::optional<SplicePipe>& pipe) {
  if (pipe_stock.size() < kPipeStockSize) pipe_stock.push_back(std::move(*pipe));
  pipe.reset();
}

asio::awaitable<std::optional<std::string>> copy_spliced(tcp::socket& from, tcp::socket& to, const RelayStop& stop,
                                                         Budget budget) {
  std::optional<SplicePipe> pipe;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  while (!budget.spent()) {
    if (!pipe) {
      pipe = take_pipe();
      // Out of descriptors: the relay still works, through a buffer of its own.
      if (!pipe) co_return co_await copy_buffered(from, to, stop, budget);
    }
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe->write_end(), nullptr, budget.cap(kSplicePipeCapacity),
                         kFlags);
    if (n < 0) {
      auto ec = last_error();
      if (ec == asio::error::interrupted) continue;
      if (!would_block(ec)) co_return io_error_text(ec);
      // The pipe is empty here, so only the socket can have nothing to give.
      give_back_pipe(pipe);
      if (auto end = co_await wait_until_ready(from, tcp::socket::wait_read, stop)) co_return end;
      continue;
    }
    if (n == 0) {
      give_back_pipe(pipe);
      co_return end_of_stream(to, budget);
    }
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      ssize_t m = ::splice(pipe->read_end(), nullptr, to.native_handle(), nullptr, left, kFlags);
      if (m < 0) {
        auto ec = last_error();
        if (ec == asio::error::interrupted) continue;
        if (!would_block(ec)) co_return io_error_text(ec);
        if (auto end = co_await wait_until_ready(to, tcp::socket::wait_write, stop)) co_return end;
        continue;
      }
      if (m == 0) co_return "write zero byte into writer";
      left -= static_cast<std::size_t>(m);
    }
    pipe->grow_if_filled(static_cast<std::size_t>(n));
    budget.take(static_cast<std::size_t>(n));
  }
  if (pipe) give_back_pipe(pipe);
  co_return std::nullopt;
}
#endif

asio::awaitable<std::optional<std::string>> copy_one_way(tcp::socket& from, tcp::socket& to,
                                                         [[maybe_unused]] RelayMethod method, const RelayStop& stop,
                                                         Budget budget = {}) {
#ifdef __linux__
  if (method == RelayMethod::Spliced) co_return co_await copy_spliced(from, to, stop, budget);
#endif
  co_return co_await copy_buffered(from, to, stop, budget);
}

}  // namespace

asio::ip::address to_asio_address(const IpAddress& address) {
  if (address.family == IpFamily::V4) {
    return asio::ip::address_v4(
        asio::ip::address_v4::bytes_type{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

asio::awaitable<ConnectResult> connect_to_addresses(std::span<const IpAddress> addresses, std::uint16_t port) {
  ConnectResult result;
  if (addresses.empty()) {
    result.error = "could not resolve to any address";
    result.code = asio::error::host_not_found;
    co_return result;
  }
  auto executor = co_await asio::this_coro::executor;
  for (const auto& address : addresses) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(to_asio_address(address), port), use_tuple);
    if (!ec) {
      // Heads and bodies are written separately; without this the second write waits for a delayed ACK.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      result.socket.emplace(std::move(socket));
      result.error.clear();
      result.code = {};
      co_return result;
    }
    result.error = io_error_text(ec);
    result.code = ec;
  }
  co_return result;
}

RelayMethod preferred_relay_method() {
#ifdef __linux__
  return RelayMethod::Spliced;
#else
  return RelayMethod::Buffered;
#endif
}

asio::awaitable<std::optional<std::string>> relay_both_ways(tcp::socket& a, tcp::socket& b, RelayMethod method) {
  // Both directions run side by side on the caller's executor; the first error stops the other one.
  std::optional<std::string> first_error;
  RelayStop stop;
  auto direction = [&](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
    auto error = co_await copy_one_way(from, to, method, stop);
    if (error && !first_error) {
      first_error = std::move(error);
      stop.requested = true;
      boost::system::error_code ignored;
      a.cancel(ignored);
      b.cancel(ignored);
    }
  };
  co_await (direction(a, b) && direction(b, a));
  co_return first_error;
}

asio::awaitable<void> run_connect_tunnel(tcp::socket client, std::string pending, tcp::socket target,
                                         std::string session_id) {
  std::optional<std::string> error;
  for (tcp::socket* socket : {&client, &target}) {
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    if (ec && !error) error = io_error_text(ec);
  }
  if (!error && !pending.empty()) {
    auto [ec, n] = co_await asio::async_write(target, asio::buffer(pending), use_tuple);
    if (ec) error = io_error_text(ec);
  }
  if (!error) error = co_await relay_both_ways(client, target);
  if (error) report_tunnel_error(session_id, *error);
}

asio::awaitable<std::optional<std::string>> relay_exactly(tcp::socket& from, tcp::socket& to, std::uint64_t length,
                                                          std::uint64_t* moved, RelayMethod method) {
  for (tcp::socket* socket : {&from, &to}) {
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    if (ec) co_return io_error_text(ec);
  }
  RelayStop stop;
  co_return co_await copy_one_way(from, to, method, stop, Budget{length, moved});
}

void report_tunnel_error(const std::string& session_id, const std::string& error) {
  std::cerr << "sandbox: CONNECT tunnel error (session=" + session_id + "): " +
                   proxy_error(ProxyErrorKind::Request, error).message() + "\n";
}

bool peer_has_reset(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return true;
  char byte = 0;
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec && !would_block(ec) && ec != asio::error::eof;
}

}  // namespace sandbox::network
