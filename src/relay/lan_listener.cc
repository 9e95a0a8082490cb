// The LAN listener: the one reader of UDP 19132 during a run.
#include <memory>
#include <string_view>

#include "discovery/packets.h"
#include "relay/proxy.h"
#include "util/log.h"

namespace vellicord::relay {

void Proxy::clientLoop(std::stop_token stop, std::string motd, std::string subMotd) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(receiveBufferBytes);
  const std::span<std::byte> space(buffer.get(), receiveBufferBytes);
  for (;;) {
    // A fresh snapshot each pass: the read deadline bounds how stale the
    // advertisement used for a pong can be.
    std::shared_ptr<net::UdpSocket> lan;
    std::shared_ptr<const discovery::RemoteInfo> info;
    {
      std::scoped_lock lock(mu_);
      lan = listener_;
      info = info_;
    }
    if (!lan) return;  // the run has been stopped

    net::Endpoint sender;
    auto received = lan->receiveFrom(space, sender);
    if (!received) {
      if (stop.stop_requested()) return;  // Stop closed the socket, or a deadline passed after it
      if (!received.error().isTimeout()) logf("LAN read error: {}", received.error().text());
      continue;
    }
    // Handled in place: everything below finishes before the next read
    // reuses the buffer, so the datagram needs no copy of its own.
    const std::span<const std::byte> bytes = space.first(*received);
    const std::string_view datagram(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    if (discovery::isDiscoveryPing(datagram)) {
      // Answered here and never forwarded; no advertisement, no answer.
      if (!info) continue;
      auto pong = discovery::buildPong(datagram, *info, motd, subMotd);
      if (!pong) continue;
      (void)lan->sendTo(net::asBytes(*pong), sender);
      continue;
    }

    auto session = getOrCreateSession(stop, sender);
    if (!session) {
      logf("session error for {}: {}", sender.toString(), session.error().text());
      continue;
    }
    (*session)->lastSeen.store(wallNanos(), std::memory_order_relaxed);
    if (auto sent = (*session)->remoteConn.send(bytes); !sent) {
      logf("relay to remote error for {}: {}", sender.toString(), sent.error().text());
    }
  }
}

}  // namespace vellicord::relay
