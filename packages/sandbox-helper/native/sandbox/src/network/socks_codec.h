// The SOCKS5 wire format as pure functions over bytes: the greeting, the request and the replies, with no
// socket in sight, so that every byte layout can be table-tested and fuzzed.
//
//   auto step = network::parse_socks5_request(bytes);   // NeedBytes{total}, a SocksRequest, or the error
//   if (auto* need = std::get_if<network::NeedBytes>(&step)) read_exactly(need->total - bytes.size());
//   auto reply = network::socks_reply(network::SocksReply::NotAllowed, request.address_bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace sandbox::network {

using Bytes = std::vector<std::uint8_t>;

enum class SocksErrorKind : std::uint8_t { Io = 0, Protocol = 1, PolicyDenied = 2 };

// "SOCKS IO error: ", "SOCKS protocol error: ", "SOCKS policy denied: ".
std::string_view socks_error_prefix(SocksErrorKind kind);
// The error whose message is the display text: the kind's prefix followed by `message`.
common::Error socks_error(SocksErrorKind kind, std::string_view message);

// The REP values this server sends.
enum class SocksReply : std::uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  NotAllowed = 2,
  HostUnreachable = 4,
  ConnectionRefused = 5,
  CommandNotSupported = 7,
};

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::uint8_t kMethodNoAuthentication = 0x00;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kAddressIpv4 = 1;
inline constexpr std::uint8_t kAddressDomain = 3;
inline constexpr std::uint8_t kAddressIpv6 = 4;

// The address part of a reply that has no address to tell: IPv4 0.0.0.0, port 0.
inline const Bytes kEmptySocksAddress = {kAddressIpv4, 0, 0, 0, 0, 0, 0};

// More input is needed: the exchange is complete only once `total` bytes have been received. The server
// reads exactly up to there, never ahead, so bytes a client sends early stay for the relay.
struct NeedBytes {
  std::size_t total = 0;
};

// The greeting's outcome: whether method 0x00 was offered, and the selection to send back.
struct SocksGreeting {
  bool no_authentication_offered = false;
  Bytes selection() const;  // 05 00 or 05 FF
};

// One CONNECT (or other) request as received.
struct SocksRequest {
  std::string host;         // dotted IPv4, the domain exactly as sent, or RFC 5952 IPv6
  Bytes address_bytes;      // ATYP, DST.ADDR and DST.PORT as on the wire: every refusal echoes them
  std::uint16_t port = 0;
  std::uint8_t command = 0;
  std::uint8_t address_type = 0;
  std::size_t size = 0;     // bytes the request took
};

// Pure codecs over the bytes received so far (from the start of the stage). An error is final: the bytes
// read so far decide it, whatever follows.
std::variant<NeedBytes, SocksGreeting, common::Error> parse_socks5_greeting(std::span<const std::uint8_t> bytes);
std::variant<NeedBytes, SocksRequest, common::Error> parse_socks5_request(std::span<const std::uint8_t> bytes);

// 05, REP, 00, then the address part.
Bytes socks_reply(SocksReply reply, std::span<const std::uint8_t> address_part);

}  // namespace sandbox::network
