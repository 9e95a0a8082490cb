#include "discovery/probe.h"

#include <array>
#include <memory>
#include <string>

#include "control/envelope.h"
#include "control/request.h"
#include "discovery/packets.h"
#include "net/address.h"
#include "net/udp_socket.h"
#include "util/text.h"

namespace vellicord::discovery {
namespace {

// A pong's description holds at most 4,096 - 35 bytes here; a longer reply is
// cut and then refused by parsePong for its missing description bytes.
constexpr size_t receiveBufferSize = 4096;

// The body of POST /api/probe.
struct probeRequest {
  std::string Host;
  int64_t Port = 0;
};

std::chrono::microseconds remaining(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

Result<RemoteInfo> probeRemote(std::string_view host, int64_t port, std::chrono::milliseconds limit) {
  auto target = net::resolveUdp4(net::joinHostPort(host, port));
  if (!target) return fail(Error::wrap("could not resolve server address", std::move(target).error()));

  // The socket closes when it goes out of scope, on every way out.
  auto sock = net::UdpSocket::connect(*target);
  if (!sock) return fail(Error::wrap("could not open UDP connection", std::move(sock).error()));

  // One deadline for sending and receiving together. A time already past
  // leaves the socket the shortest wait it allows, so the read still fails
  // with a time-out rather than blocking.
  auto deadline = std::chrono::steady_clock::now() + limit;
  sock->setWriteTimeout(remaining(deadline));
  std::string ping = buildPing();
  if (auto sent = sock->send(net::asBytes(ping)); !sent) {
    return fail(Error::wrap("could not ping server", std::move(sent).error()));
  }

  sock->setReadTimeout(remaining(deadline));
  std::array<std::byte, receiveBufferSize> buf{};
  auto n = sock->receive(buf);
  if (!n) return fail(Error::wrap("server did not answer Bedrock ping", std::move(n).error()));

  return parsePong(std::string_view(reinterpret_cast<const char*>(buf.data()), *n), std::string(host), port);
}

control::Response handleProbe(const control::Request& r) {
  control::Response w;
  if (!control::requireMethod(w, r, "POST")) return w;
  probeRequest req;
  if (!control::decodeJSON(w, r, {{"host", &req.Host}, {"port", &req.Port}})) return w;
  req.Host = std::string(trimSpace(req.Host));
  if (auto refused = control::validateTarget(req.Host, req.Port)) {
    control::jsonError(w, 400, refused->text());
    return w;
  }
  auto info = probeRemote(req.Host, req.Port, probeTimeLimit);
  if (!info) {
    control::jsonError(w, 502, info.error().text());
    return w;
  }
  JsonTable reply;
  reply.set("ok", true);
  reply.set("server", remoteInfoJson(std::make_shared<const RemoteInfo>(std::move(*info))));
  control::jsonResponse(w, 200, reply);
  return w;
}

}  // namespace vellicord::discovery
