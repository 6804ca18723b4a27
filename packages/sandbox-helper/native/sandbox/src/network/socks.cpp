#include "network/socks.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/admission.h"
#include "network/client_watch.h"
#include "network/proxy_error.h"
#include "network/proxy_request.h"
#include "network/tunnel.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string decimal(std::uint8_t value) { return std::to_string(static_cast<unsigned>(value)); }

// Reads until `bytes` holds `total` bytes, never more. An end of input before that is "early eof".
asio::awaitable<common::Status> read_up_to(tcp::socket& socket, Bytes& bytes, std::size_t total) {
  std::size_t have = bytes.size();
  bytes.resize(total);
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes.data() + have, total - have), use_tuple);
  bytes.resize(have + n);
  if (ec == asio::error::eof) co_return common::fail(socks_error(SocksErrorKind::Io, "early eof"));
  if (ec) co_return common::fail(socks_error(SocksErrorKind::Io, io_error_text(ec)));
  co_return common::Status{};
}

asio::awaitable<common::Status> write_socks_reply(tcp::socket& socket, SocksReply reply,
                                                  std::span<const std::uint8_t> address_part) {
  Bytes buffer = socks_reply(reply, address_part);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(buffer), use_tuple);
  if (ec) co_return common::fail(socks_error(SocksErrorKind::Io, io_error_text(ec)));
  co_return common::Status{};
}

asio::awaitable<common::Status> negotiate_socks5_method(tcp::socket& client) {
  Bytes bytes;
  for (;;) {
    auto step = parse_socks5_greeting(bytes);
    if (auto* error = std::get_if<common::Error>(&step)) co_return common::fail(std::move(*error));
    if (auto* greeting = std::get_if<SocksGreeting>(&step)) {
      Bytes selection = greeting->selection();
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(selection), use_tuple);
      if (ec) co_return common::fail(socks_error(SocksErrorKind::Io, io_error_text(ec)));
      if (!greeting->no_authentication_offered) {
        co_return common::fail(socks_error(SocksErrorKind::Protocol, "no acceptable authentication method"));
      }
      co_return common::Status{};
    }
    auto read = co_await read_up_to(client, bytes, std::get<NeedBytes>(step).total);
    if (!read) co_return read;
  }
}

asio::awaitable<common::Result<SocksRequest>> read_socks5_request(tcp::socket& client) {
  Bytes bytes;
  for (;;) {
    auto step = parse_socks5_request(bytes);
    if (auto* error = std::get_if<common::Error>(&step)) co_return common::fail(std::move(*error));
    if (auto* request = std::get_if<SocksRequest>(&step)) co_return std::move(*request);
    auto read = co_await read_up_to(client, bytes, std::get<NeedBytes>(step).total);
    if (!read) co_return common::fail(std::move(read.error()));
  }
}

// A reply's write failure replaces the stage's own error.
asio::awaitable<common::Status> refuse(tcp::socket& client, SocksReply reply, std::span<const std::uint8_t> address,
                                       common::Error error) {
  auto written = co_await write_socks_reply(client, reply, address);
  if (!written) co_return written;
  co_return common::fail(std::move(error));
}

// The end of the refusal's message after "host:port". A SOCKS5 request always names a destination, so only a
// decided one is refused by policy; one whose name found no place among the lookups is not decided at all.
const char* refusal_text(RefusalKind kind) {
  return kind == RefusalKind::SelfLoop ? " is this proxy itself" : " denied by policy";
}

}  // namespace

Bytes encode_socks_address(const tcp::endpoint& endpoint) {
  Bytes out;
  auto address = endpoint.address();
  if (address.is_v4()) {
    out.push_back(kAddressIpv4);
    auto octets = address.to_v4().to_bytes();
    out.insert(out.end(), octets.begin(), octets.end());
  } else {
    out.push_back(kAddressIpv6);
    auto octets = address.to_v6().to_bytes();
    out.insert(out.end(), octets.begin(), octets.end());
  }
  out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.port() & 0xFF));
  return out;
}

asio::awaitable<common::Status> handle_socks5_client(tcp::socket client, ProxyContext context) {
  auto negotiated = co_await negotiate_socks5_method(client);
  if (!negotiated) co_return negotiated;

  auto request = co_await read_socks5_request(client);
  if (!request) {
    co_return co_await refuse(client, SocksReply::GeneralFailure, kEmptySocksAddress, std::move(request.error()));
  }
  if (request->command != kCommandConnect) {
    co_return co_await refuse(client, SocksReply::CommandNotSupported, request->address_bytes,
                              socks_error(SocksErrorKind::Protocol, "unsupported command: " + decimal(request->command)));
  }

  // A received name reaches standard error only sanitised; an address was formatted here and is plain.
  std::string shown_host =
      request->address_type == kAddressDomain ? sanitize_label(request->host) : request->host;
  std::string port_text = std::to_string(request->port);

  // A client that leaves while its destination is looked up or connected to is served no further: no decision
  // record, no connection.
  SocketClientEvents events(client);
  ClientWatch watch(events, context.quiet_after_client_end, client.get_executor());
  auto admission_request = AdmissionRequest::socks5(request->host, request->port);
  auto admission = co_await watch.during(
      admit(context, std::move(admission_request), watch.gone_flag(), watch.lookup_ticket()));
  if (!admission || std::holds_alternative<GivenUp>(*admission)) co_return common::Status{};
  if (const auto* refusal = std::get_if<Refusal>(&*admission)) {
    if (refusal->kind == RefusalKind::Busy) {
      // Not a decision: the client may try again later, as after any failure of the server.
      co_return co_await refuse(
          client, SocksReply::GeneralFailure, request->address_bytes,
          socks_error(SocksErrorKind::Io, shown_host + ":" + port_text + " not looked up: " + refusal->response.body));
    }
    // A name with no valid form is refused as a request that cannot be read is, with a general failure: nothing
    // was decided, so neither "not allowed by ruleset" (a decision) nor "host unreachable" (an admitted
    // destination that could not be reached) would be true, and a client must not take the name for one the
    // policy saw. There is no record, as for an unreadable request.
    if (refusal->kind == RefusalKind::Malformed) {
      co_return co_await refuse(client, SocksReply::GeneralFailure, kEmptySocksAddress,
                                socks_error(SocksErrorKind::Protocol, std::string(kInvalidHostName)));
    }
    co_return co_await refuse(
        client, SocksReply::NotAllowed, request->address_bytes,
        socks_error(SocksErrorKind::PolicyDenied, shown_host + ":" + port_text + refusal_text(refusal->kind)));
  }
  const Admitted& admitted = std::get<Admitted>(*admission);

  // Only the addresses the decision was made on; the name is never looked up again.
  auto attempt = co_await watch.during(connect_to_addresses(admitted.addresses, request->port));
  if (!attempt) co_return common::Status{};
  ConnectResult& connected = *attempt;
  if (!connected.socket) {
    SocksReply reply = connected.code == asio::error::connection_refused ? SocksReply::ConnectionRefused
                                                                         : SocksReply::HostUnreachable;
    co_return co_await refuse(
        client, reply, request->address_bytes,
        socks_error(SocksErrorKind::Io, "failed to connect to " + format_authority(shown_host, request->port) +
                                            ": " + connected.error));
  }
  tcp::socket target = std::move(*connected.socket);

  boost::system::error_code local_ec;
  auto local = target.local_endpoint(local_ec);
  Bytes bound = local_ec ? kEmptySocksAddress : encode_socks_address(local);
  auto written = co_await write_socks_reply(client, SocksReply::Succeeded, bound);
  if (!written) co_return written;

  // The relay tries both sockets directly before it waits on the runtime, so neither may block.
  for (tcp::socket* socket : {&client, &target}) {
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    if (ec) co_return common::Status{};  // the relay ends before it began; both connections close
  }
  // Either direction failing ends both: a half-dead relay would hang, or pass a cut stream off as complete.
  co_await relay_both_ways(client, target);
  co_return common::Status{};
}

asio::awaitable<void> serve_socks5_connection(tcp::socket client, ProxyContext context) {
  auto outcome = co_await handle_socks5_client(std::move(client), std::move(context));
  if (!outcome) std::cerr << "sandbox: SOCKS5 client error: " + outcome.error().message() + "\n";
}

}  // namespace sandbox::network
