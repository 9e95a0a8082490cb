// IPv4 UDP addresses and their resolution.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vellicord::net {

// An IPv4 address and UDP port. IPv6 is never used anywhere in the program.
struct Endpoint {
  uint32_t address = 0;  // network byte order, as in sockaddr_in
  uint16_t port = 0;     // host byte order

  static Endpoint fromSockaddr(const sockaddr_in& sa);
  sockaddr_in toSockaddr() const;

  // "a.b.c.d:port", the form used for session keys, log lines and "remote".
  std::string toString() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "host:port", or "[host]:port" when the host contains a colon.
std::string joinHostPort(std::string_view host, int64_t port);

// Resolves "host:port" or "[host]:port" to an IPv4 endpoint. A dotted IPv4
// literal is taken as it is, an IPv4-mapped IPv6 literal counts as its IPv4
// address, any other IPv6 literal is refused, and a name is looked up for
// IPv4 addresses only (the first is used). Blocks for the resolver's own time.
Result<Endpoint> resolveUdp4(std::string_view addressText);

}  // namespace vellicord::net
