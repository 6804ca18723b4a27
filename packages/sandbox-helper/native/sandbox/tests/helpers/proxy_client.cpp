// A small HTTP client that finds its proxy the way ordinary command-line clients do, for the end-to-end tests
// of sandbox mode behind the proxy: it is started as the sandboxed command and knows nothing of the launcher.
//
//   sandbox_proxy_client [--socks] http://host:port/path...
//
// The proxy comes from http_proxy, HTTP_PROXY, all_proxy or ALL_PROXY (the first one set); with --socks from
// socks5_proxy, SOCKS5_PROXY, socks_proxy or SOCKS_PROXY, the host name then resolved by the proxy. A host that
// no_proxy or NO_PROXY names is fetched directly. Standard output gets, first, one line per proxy variable the
// client looked at, then for each URL:
//
//   ### <url> via <proxy URL or "direct">
//   <the response as received, or "### error <text>">
//
// The exit status is the number of URLs that got no response.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
#else
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
#endif

#include "unicode.h"

namespace {

struct Url {
  std::string host;
  std::string port;
  std::string path;
};

// "scheme://host[:port][/path]"; the port defaults to 80, which is all these tests need of a scheme.
std::optional<Url> parse_url(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url url{.host = "", .port = "80", .path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    url.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  url.host = std::string(authority);
  if (url.host.empty()) return std::nullopt;
  return url;
}

std::optional<std::string> first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The usual reading of the bypass list: "*" is every host; an entry names that host and its subdomains.
bool bypassed(const std::string& host, const std::optional<std::string>& no_proxy) {
  if (!no_proxy) return false;
  const std::string name = common::to_lower_ascii(host);
  std::string_view rest = *no_proxy;
  for (;;) {
    auto comma = rest.find(',');
    std::string entry = common::to_lower_ascii(trim(rest.substr(0, comma)));
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry == "*") return true;
    if (!entry.empty() && (name == entry || (name.size() > entry.size() && name.ends_with("." + entry)))) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

Socket connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNoSocket;
  Socket s = kNoSocket;
  for (addrinfo* a = found; a != nullptr && s == kNoSocket; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == kNoSocket) continue;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      close_socket(s);
      s = kNoSocket;
    }
  }
  freeaddrinfo(found);
  return s;
}

bool send_all(Socket s, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool receive_exactly(Socket s, char* out, std::size_t size) {
  while (size > 0) {
    int n = recv(s, out, static_cast<int>(size), 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string receive_to_end(Socket s) {
  std::string all;
  char buffer[4096];
  for (;;) {
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// The SOCKS5 exchange for a CONNECT by name, no authentication; an empty text on success.
std::string socks_connect(Socket s, const Url& target) {
  if (!send_all(s, std::string_view("\x05\x01\x00", 3))) return "greeting not sent";
  char choice[2];
  if (!receive_exactly(s, choice, 2) || choice[0] != 5 || choice[1] != 0) return "no method accepted";
  const int port = std::atoi(target.port.c_str());
  std::string request("\x05\x01\x00\x03", 4);
  request.push_back(static_cast<char>(target.host.size()));
  request += target.host;
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  if (!send_all(s, request)) return "request not sent";
  char head[4];
  if (!receive_exactly(s, head, 4)) return "no reply";
  if (head[1] != 0) return "refused with reply " + std::to_string(static_cast<unsigned char>(head[1]));
  std::size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  if (head[3] == 3) {
    char length = 0;
    if (!receive_exactly(s, &length, 1)) return "short reply";
    rest = static_cast<unsigned char>(length) + 2u;
  }
  std::string bound(rest, '\0');
  if (!receive_exactly(s, bound.data(), rest)) return "short reply";
  return {};
}

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Fetches one URL and writes its block; false when no response arrived.
bool fetch(const std::string& text, bool socks) {
  const std::optional<std::string> proxy =
      socks ? first_set({"socks5_proxy", "SOCKS5_PROXY", "socks_proxy", "SOCKS_PROXY"})
            : first_set({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  auto url = parse_url(text);
  if (!url) {
    out("### " + text + " via direct\n### error not an http URL\n");
    return false;
  }
  const bool direct = !proxy || bypassed(url->host, first_set({"no_proxy", "NO_PROXY"}));
  auto via = direct ? std::nullopt : parse_url(*proxy);
  out("### " + text + " via " + (direct ? std::string("direct") : *proxy) + "\n");
  if (!direct && !via) {
    out("### error unusable proxy\n");
    return false;
  }
  Socket s = direct ? connect_to(url->host, url->port) : connect_to(via->host, via->port);
  if (s == kNoSocket) {
    out("### error cannot connect\n");
    return false;
  }
  if (socks && !direct) {
    if (std::string failed = socks_connect(s, *url); !failed.empty()) {
      close_socket(s);
      out("### error " + failed + "\n");
      return false;
    }
  }
  // Through an HTTP proxy the request line carries the whole URL; otherwise only the path.
  const std::string target = (direct || socks) ? url->path : text;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + url->host + ":" + url->port + "\r\nConnection: close\r\n\r\n";
  if (!send_all(s, request)) {
    close_socket(s);
    out("### error request not sent\n");
    return false;
  }
  std::string response = receive_to_end(s);
  close_socket(s);
  out(response);
  out("\n");
  return !response.empty();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 100;
#endif
  bool socks = false;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socks") == 0) {
      socks = true;
    } else {
      urls.emplace_back(argv[i]);
    }
  }
  for (const char* name : {"HTTP_PROXY", "SOCKS5_PROXY", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    out(std::string("### env ") + name + "=" + (value ? value : "") + "\n");
  }
  int failed = 0;
  for (const auto& url : urls) failed += fetch(url, socks) ? 0 : 1;
  std::fflush(stdout);
  return failed;
}
