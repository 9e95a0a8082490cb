#include "net/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "util/text.h"

namespace vellicord::net {

Endpoint Endpoint::fromSockaddr(const sockaddr_in& sa) {
  return Endpoint{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

sockaddr_in Endpoint::toSockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

std::string Endpoint::toString() const {
  // The bytes are read in memory order; since address is in network order, a[0] is the first octet
  // on any host.
  auto a = reinterpret_cast<const unsigned char*>(&address);
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], port);
}

std::string joinHostPort(std::string_view host, int64_t port) {
  // ("::1", 19132) gives "[::1]:19132", which splitHostPort cuts back apart at the ']'.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port"; a bare host with colons is refused.
Result<HostPort> splitHostPort(std::string_view text) {
  auto missingPort = [&] { return fail(fmt::format("address {}: missing port in address", text)); };
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("address {}: missing ']' in address", text));
    // "[::1]" and "[::1]x" lack the colon right after ']'; "[::1]:" passes here but leaves an
    // empty port for parsePort to refuse.
    if (close + 1 >= text.size() || text[close + 1] != ':') return missingPort();
    return HostPort{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  // The last colon splits, so "a:b:1" leaves host "a:b", refused just below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  auto host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail(fmt::format("address {}: too many colons in address", text));
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

Result<uint16_t> parsePort(const HostPort& hp) {
  unsigned value = 0;
  const char* first = hp.port.data();
  const char* last = first + hp.port.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // "70000" parses but exceeds 65535; "+1", " 1" and "1x" fail because from_chars stops early or
  // errors.
  if (hp.port.empty() || ec != std::errc() || end != last || value > 65535) {
    return fail(fmt::format("address {}: invalid port", hp.port));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<Endpoint> resolveUdp4(std::string_view addressText) {
  auto hp = splitHostPort(addressText);
  if (!hp) return fail(hp.error());
  auto port = parsePort(*hp);
  if (!port) return fail(port.error());

  in_addr v4{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) return Endpoint{v4.s_addr, *port};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      uint32_t a;
      std::memcpy(&a, &v6.s6_addr[12], 4);
      return Endpoint{a, *port};
    }
    return fail(fmt::format("{} is not an IPv4 address", hp->host));
  }
  if (hp->host.empty()) return Endpoint{htonl(INADDR_ANY), *port};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // A name that does not exist and a name with IPv6 addresses only read
    // the same to a user: there is nothing to connect to.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == 0) {
      return fail(fmt::format("no IPv4 address found for {}", hp->host));
    }
    return fail(fmt::format("could not look up {}: {}", hp->host, lowerFirst(::gai_strerror(rc))));
  }
  // The list is freed on every return; only its first entry is used.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  return Endpoint{sa->sin_addr.s_addr, *port};
}

}  // namespace vellicord::net
