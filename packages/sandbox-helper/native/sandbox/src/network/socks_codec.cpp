/*
 * Parses the SOCKS5 greeting and request from the bytes received so far, and builds the replies.
 * Each parser gives one of three results: NeedBytes holding the total byte count still required, a
 * final error once the bytes seen already decide one, or the parsed value. The caller reads up to
 * that total and calls again with the longer buffer. socks_error puts each message behind its
 * kind's prefix, and socks_reply frames a reply around an address part such as
 * SocksRequest::address_bytes.
 */
#include "network/socks_codec.h"

#include <algorithm>
#include <array>

#include "network/address.h"
#include "utf8.h"

namespace sandbox::network {
namespace {

constexpr std::size_t kGreetingHeader = 2;      // VER, NMETHODS
constexpr std::size_t kRequestHeader = 4;       // VER, CMD, RSV, ATYP
constexpr std::size_t kPortSize = 2;
constexpr std::size_t kIpv4Size = 4;
constexpr std::size_t kIpv6Size = 16;

std::string decimal(std::uint8_t value) { return std::to_string(static_cast<unsigned>(value)); }

}  // namespace

std::string_view socks_error_prefix(SocksErrorKind kind) {
  switch (kind) {
    case SocksErrorKind::Io: return "SOCKS IO error: ";
    case SocksErrorKind::Protocol: return "SOCKS protocol error: ";
    case SocksErrorKind::PolicyDenied: return "SOCKS policy denied: ";
  }
  // Reached only for a value outside the three named kinds, which then gets the IO prefix.
  return "SOCKS IO error: ";
}

common::Error socks_error(SocksErrorKind kind, std::string_view message) {
  std::string text(socks_error_prefix(kind));
  text += message;
  return common::Error(std::move(text));
}

Bytes SocksGreeting::selection() const {
  return {kSocksVersion, no_authentication_offered ? kMethodNoAuthentication : kMethodNoneAcceptable};
}

std::variant<NeedBytes, SocksGreeting, common::Error> parse_socks5_greeting(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kGreetingHeader) return NeedBytes{kGreetingHeader};
  if (bytes[0] != kSocksVersion) {
    return socks_error(SocksErrorKind::Protocol, "unsupported SOCKS version: " + decimal(bytes[0]));
  }
  std::size_t methods = bytes[1];
  if (methods == 0) return socks_error(SocksErrorKind::Protocol, "no authentication methods");
  // The greeting's length depends on NMETHODS. For 05 02 the greeting is complete at 2 + 2 = 4
  // bytes.
  if (bytes.size() < kGreetingHeader + methods) return NeedBytes{kGreetingHeader + methods};
  SocksGreeting greeting;
  for (std::size_t i = 0; i < methods; ++i) {
    // Any occurrence of 0x00 sets the flag. Other methods and repeated entries change nothing.
    if (bytes[kGreetingHeader + i] == kMethodNoAuthentication) greeting.no_authentication_offered = true;
  }
  return greeting;
}

std::variant<NeedBytes, SocksRequest, common::Error> parse_socks5_request(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRequestHeader) return NeedBytes{kRequestHeader};
  if (bytes[0] != kSocksVersion) {
    return socks_error(SocksErrorKind::Protocol, "unsupported SOCKS version in request: " + decimal(bytes[0]));
  }
  SocksRequest request;
  request.command = bytes[1];
  request.address_type = bytes[3];
  std::size_t address_end = 0;
  switch (request.address_type) {
    case kAddressIpv4: {
      address_end = kRequestHeader + kIpv4Size;
      // Asks for the address and the port together, so for IPv4 the whole request comes in one
      // read of 4 + 4 + 2 = 10 bytes.
      if (bytes.size() < address_end) return NeedBytes{address_end + kPortSize};
      request.host = format_ip_address(IpAddress::v4({bytes[4], bytes[5], bytes[6], bytes[7]}));
      break;
    }
    case kAddressIpv6: {
      address_end = kRequestHeader + kIpv6Size;
      if (bytes.size() < address_end) return NeedBytes{address_end + kPortSize};
      std::array<std::uint8_t, 16> octets{};
      std::copy_n(bytes.begin() + kRequestHeader, kIpv6Size, octets.begin());
      request.host = format_ip_address(IpAddress::v6(octets));
      break;
    }
    case kAddressDomain: {
      if (bytes.size() < kRequestHeader + 1) return NeedBytes{kRequestHeader + 1};
      // The length byte comes first, so the name's size is known only after byte 5. For a length
      // of 11, address_end is 16 and the request ends at 18.
      std::size_t length = bytes[kRequestHeader];
      address_end = kRequestHeader + 1 + length;
      if (bytes.size() < address_end) return NeedBytes{address_end};
      std::string_view name(reinterpret_cast<const char*>(bytes.data()) + kRequestHeader + 1, length);
      // Decided before the port is read: the name alone makes the request bad.
      if (!common::is_valid_utf8(name)) return socks_error(SocksErrorKind::Protocol, "invalid domain encoding");
      request.host = std::string(name);
      break;
    }
    default:
      return socks_error(SocksErrorKind::Protocol, "unsupported address type: " + decimal(request.address_type));
  }
  std::size_t end = address_end + kPortSize;
  // Only a domain request reaches this point short of bytes, because its first NeedBytes stopped
  // at the name.
  if (bytes.size() < end) return NeedBytes{end};
  // DST.PORT is big-endian. For the bytes 1F 90 this gives port 8080.
  request.port = static_cast<std::uint16_t>((bytes[address_end] << 8) | bytes[address_end + 1]);
  // Starts at index 3, so ATYP, the address and the port are kept exactly as sent. For IPv4 that
  // is 7 bytes, the same layout as kEmptySocksAddress.
  request.address_bytes.assign(bytes.begin() + 3, bytes.begin() + end);
  request.size = end;
  return request;
}

Bytes socks_reply(SocksReply reply, std::span<const std::uint8_t> address_part) {
  // Byte 2 is the reserved zero, and the address part is copied after it unchanged.
  Bytes out(3 + address_part.size());
  out[0] = kSocksVersion;
  out[1] = static_cast<std::uint8_t>(reply);
  out[2] = 0x00;
  std::copy(address_part.begin(), address_part.end(), out.begin() + 3);
  return out;
}

}  // namespace sandbox::network
