// Relay sessions: finding or opening a console's session, its remote reader,
// and the idle reaper.
#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "relay/proxy.h"
#include "relay/ticker.h"

namespace vellicord::relay {
namespace {

// A remote reader needs little stack of its own (its receive buffers live on
// the heap), and a console count in the hundreds must not reserve 8 MiB of
// address space each.
constexpr size_t remoteReaderStackBytes = 256 * 1024;

// How many of the remote server's datagrams a remote reader moves at once.
// Each slot holds a datagram of any size; only the pages that datagrams
// reach become resident.
constexpr size_t remoteBatch = 8;
using ReceiveSlots = ReceiveBuffers<remoteBatch>;

// Sessions never take the last descriptors the process may open: a crowd of
// consoles, or a flood from many ports, must not leave the control page, the
// refresh probe or a new connection to the page without any.
constexpr int descriptorsKeptFree = 64;

}  // namespace

Result<std::shared_ptr<Session>> Proxy::getOrCreateSession(std::stop_token stop, const net::Endpoint& client) {
  std::shared_ptr<Session> session;
  {
    std::scoped_lock lock(mu_);
    auto found = sessions_.find(client);
    // A closed session may linger in the table until its remote reader's exit
    // step removes it; it is never handed out again.
    if (found != sessions_.end() && !found->second->closed.load(std::memory_order_acquire)) {
      return found->second;
    }
    if (!remote_ || !listener_) return fail("proxy is stopping");

    auto conn = net::UdpSocket::connect(*remote_, descriptorsKeptFree);
    if (!conn) return fail(conn.error());
    conn->setBufferSizes(socketBufferBytes);
    // Set once: every read of this socket then waits at most the deadline.
    conn->setReadTimeout(timing_.readDeadline);

    session = std::make_shared<Session>(client, std::move(*conn), wallNanos());
    sessions_.insert_or_assign(client, session);
    // Counted under mu_: a Stop that has taken the table is then sure to wait
    // for this reader.
    wg_.add(1);
  }

  auto started = startTask(
      wg_, [this, stop, session] { remoteLoop(stop, session); }, remoteReaderStackBytes);
  if (!started) {
    // Out of threads: the session never ran. End it as its remote reader
    // would have; the console's next datagram tries again.
    exitStep(session);
    wg_.done();
    return fail(Error::wrap("could not start session", started.error()));
  }
  return session;
}

void Proxy::remoteLoop(std::stop_token stop, std::shared_ptr<Session> session) {
  // Datagrams that queue up while this thread waits for the CPU are moved in
  // one read and one send. The buffer is allocated without zeroing, so only
  // the pages that datagrams actually reach become resident.
  ReceiveSlots slots;
  for (;;) {
    auto received = session->remoteConn.receiveBatch(slots.slots);
    if (!received) {
      if (!received.error().isTimeout()) break;  // closed, or the remote refused
      if (stop.stop_requested()) break;
      if (isIdle(wallNanos(), session->lastSeen.load(std::memory_order_relaxed), timing_.idleLimit)) break;
      continue;
    }
    session->lastSeen.store(wallNanos(), std::memory_order_relaxed);

    std::shared_ptr<net::UdpSocket> lan;
    {
      std::scoped_lock lock(mu_);
      lan = listener_;
    }
    if (!lan) break;  // the run has stopped; the datagrams are dropped
    // Sent straight from the receive buffers: the send is complete before the
    // next read reuses them, so no copy is needed.
    std::array<std::span<const std::byte>, remoteBatch> out;
    for (size_t i = 0; i < *received; ++i) out[i] = slots.slots[i].bytes();
    if (!lan->sendBatch(std::span(out).first(*received), session->client)) break;
  }

  exitStep(session);
}

void Proxy::exitStep(const std::shared_ptr<Session>& session) {
  session->close();
  std::scoped_lock lock(mu_);
  // The table may since hold a newer session of the same console, or be a
  // new run's table: only this very session's entry is removed.
  auto found = sessions_.find(session->client);
  if (found != sessions_.end() && found->second == session) sessions_.erase(found);
}

void Proxy::cleanupLoop(std::stop_token stop) {
  Ticker ticker(timing_.reaperPeriod);
  std::vector<std::shared_ptr<Session>> idle;
  while (ticker.wait(stop)) {
    const int64_t now = wallNanos();  // one time for the whole scan
    {
      std::scoped_lock lock(mu_);
      for (const auto& [client, session] : sessions_) {
        if (isIdle(now, session->lastSeen.load(std::memory_order_relaxed), timing_.idleLimit)) {
          idle.push_back(session);
        }
      }
    }
    // Closed after unlocking; the remote readers' exit steps remove the entries.
    for (auto& session : idle) session->close();
    idle.clear();
  }
}

}  // namespace vellicord::relay
