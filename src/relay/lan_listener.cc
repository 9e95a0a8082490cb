// The LAN listener: the one reader of UDP 19132 during a run.
#include <memory>
#include <string_view>

#include "discovery/packets.h"
#include "relay/proxy.h"
#include "util/log.h"

namespace vellicord::relay {
namespace {

// How many datagrams the LAN listener reads at once.
constexpr size_t listenerBatch = 16;

}  // namespace

void Proxy::clientLoop(std::stop_token stop, std::string motd, std::string subMotd) {
  // Datagrams that queue up while this thread waits for the CPU are read in
  // one system call and then handled one at a time, in arrival order.
  ReceiveBuffers<listenerBatch> buffers;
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

    auto received = lan->receiveBatch(buffers.slots);
    if (!received) {
      if (stop.stop_requested()) return;  // Stop closed the socket, or a deadline passed after it
      if (!received.error().isTimeout()) logf("LAN read error: {}", received.error().text());
      continue;
    }
    for (const auto& slot : std::span(buffers.slots).first(*received)) {
      // Datagrams read together with one that found the run stopped are
      // dropped with it: the next snapshot ends the task.
      if (!handleDatagram(stop, *lan, info.get(), motd, subMotd, slot)) break;
    }
  }
}

bool Proxy::handleDatagram(std::stop_token stop, net::UdpSocket& lan, const discovery::RemoteInfo* info,
                           std::string_view motd, std::string_view subMotd,
                           const net::ReceivedDatagram& received) {
  // Handled in place: everything below finishes before the next read reuses
  // the buffer, so the datagram needs no copy of its own.
  const std::span<const std::byte> bytes = received.bytes();
  const std::string_view datagram(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  if (discovery::isDiscoveryPing(datagram)) {
    // Answered here and never forwarded; no advertisement, no answer.
    if (!info) return true;
    auto pong = discovery::buildPong(datagram, *info, motd, subMotd);
    if (!pong) return true;
    (void)lan.sendTo(net::asBytes(*pong), received.sender);
    return true;
  }

  auto session = getOrCreateSession(stop, received.sender);
  if (!session) {
    logf("session error for {}: {}", received.sender.toString(), session.error().text());
    std::scoped_lock lock(mu_);
    return listener_ != nullptr;
  }
  (*session)->lastSeen.store(wallNanos(), std::memory_order_relaxed);
  if (auto sent = (*session)->remoteConn.send(bytes); !sent) {
    logf("relay to remote error for {}: {}", received.sender.toString(), sent.error().text());
  }
  return true;
}

}  // namespace vellicord::relay
