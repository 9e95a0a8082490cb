// The one-shot probe of a remote Bedrock server, and the route that lets the
// control page check a server before the user starts the relay.
//
// probeRemote sends one unconnected ping over IPv4 UDP from a socket of its
// own and decodes the first datagram that comes back. It shares nothing, so
// any number of probes may run at once on any threads, beside the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "control/http.h"
#include "discovery/remote_info.h"
#include "util/error.h"

namespace vellicord::discovery {

// The limit every caller gives probeRemote.
inline constexpr std::chrono::milliseconds probeTimeLimit{2500};

// Pings host:port and decodes its reply; the RemoteInfo's Host and Port are
// the arguments unchanged. Blocks for name resolution (bounded only by the
// resolver) and then at most `limit` for sending and receiving together.
// Fails with "could not resolve server address: ", "could not open UDP
// connection: ", "could not ping server: " or "server did not answer Bedrock
// ping: " followed by the lower error, which stays attached as the cause;
// or with parsePong's text unchanged when the reply is no valid pong.
Result<RemoteInfo> probeRemote(std::string_view host, int64_t port, std::chrono::milliseconds limit);

// POST /api/probe with body {"host": text, "port": number}: 405 for another
// method, decodeJSON's reply for an unreadable body, 400 with the target
// check's text, 502 with the probe's error text, or 200 with "ok" true and
// "server" the RemoteInfo's JSON form. The host is trimmed before use.
control::Response handleProbe(const control::Request& r);

}  // namespace vellicord::discovery
