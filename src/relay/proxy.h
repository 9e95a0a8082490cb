// The LAN relay: one Proxy per process, one Session per console.
//
// While a run lasts the Proxy owns the LAN socket (UDP 0.0.0.0:19132). Its LAN
// listener answers the consoles' discovery pings with a pong that advertises
// the remote server and forwards every other datagram, unchanged, through the
// sender's Session: a UDP socket of its own connected to the remote server,
// whose remote reader sends the remote server's datagrams back to the console
// from port 19132. An idle reaper closes sessions silent for too long and a
// refresh task re-probes the remote server to keep the advertisement current.
//
// Threads: Start, Stop and Status may be called from any thread at any time.
// Each run runs four kinds of detached task (LAN listener, idle reaper,
// refresh task, one remote reader per session), all counted on wg_; Stop
// returns only when every one of them has ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "discovery/remote_info.h"
#include "net/address.h"
#include "net/udp_socket.h"
#include "relay/task_counter.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace vellicord::relay {

using namespace std::chrono_literals;

// The port consoles look for LAN games on.
inline constexpr uint16_t lanPort = 19132;
inline constexpr std::string_view version = "1.1.0";
// Kernel receive and send buffers asked for on every relay socket: a burst of
// world data must not be dropped while a reader is briefly descheduled.
inline constexpr int socketBufferBytes = 4 * 1024 * 1024;
// Large enough for any UDP datagram over IPv4.
inline constexpr size_t receiveBufferBytes = 65535;

// Receive buffers for batched reads: N slots of receiveBufferBytes in one
// allocation, not zeroed, so only the pages datagrams reach become resident.
// Owned and used by one task.
template <size_t N>
struct ReceiveBuffers {
  ReceiveBuffers() : storage(std::make_unique_for_overwrite<std::byte[]>(N * receiveBufferBytes)) {
    for (size_t i = 0; i < N; ++i) slots[i].buffer = {storage.get() + i * receiveBufferBytes, receiveBufferBytes};
  }
  std::unique_ptr<std::byte[]> storage;
  std::array<net::ReceivedDatagram, N> slots;
};

// The relay's time constants. The defaults are the product's; tests shorten
// them, the program never changes them.
struct Timing {
  std::chrono::nanoseconds idleLimit = 300s;      // silence after which a session ends
  std::chrono::milliseconds reaperPeriod = 30s;   // idle reaper tick
  std::chrono::milliseconds refreshPeriod = 60s;  // refresh probe tick
  std::chrono::milliseconds readDeadline = 1s;    // longest single read of a relay socket
  std::chrono::milliseconds probeLimit = 2500ms;  // probe of the remote server
};

// Nanoseconds since the Unix epoch by the wall clock: the unit of lastSeen.
int64_t wallNanos();

// True when strictly more than `limit` has passed between lastSeen and now.
// A wall clock set back gives a negative difference, which is never idle.
constexpr bool isIdle(int64_t now, int64_t lastSeen, std::chrono::nanoseconds limit) {
  return now - lastSeen > limit.count();
}

// Hashes a console's address for the session table.
struct EndpointHash {
  size_t operator()(const net::Endpoint& e) const noexcept {
    return std::hash<uint64_t>{}(uint64_t{e.address} << 16 | e.port);
  }
};

// One console's relay path. client and remoteConn never change after the
// session is built, so every holder reads them without a lock; lastSeen and
// closed are atomics, read and written by the LAN listener, the remote
// reader, the idle reaper and Stop without a lock.
struct Session {
  Session(net::Endpoint clientAddress, net::UdpSocket conn, int64_t now)
      : client(clientAddress), remoteConn(std::move(conn)), lastSeen(now) {}

  // Closes the session unless another party already has: exactly one caller
  // wins the flag and shuts the remote socket down, which ends its remote
  // reader's read at once. True for that one caller. Any thread.
  bool close() {
    bool expected = false;
    if (!closed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    remoteConn.shutdown();
    return true;
  }

  const net::Endpoint client;  // the console's address, as the LAN socket saw it
  net::UdpSocket remoteConn;   // connected to the remote server; freed with the Session
  std::atomic<int64_t> lastSeen;  // wall-clock ns of the last datagram either way
  std::atomic<bool> closed{false};
};

class Proxy {
 public:
  explicit Proxy(Timing timing = {});
  // Ends a run still under way, so that no task outlives the Proxy.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Probes host:port, binds UDP 19132 and starts the run's tasks; returns the
  // remote server's advertisement. Fails, changing nothing, with "a
  // connection is already running; stop it first", the probe's error, the
  // resolver's error, or "cannot use UDP 19132 on this PC: ...". The LAN name
  // and subtitle are cleaned with sanitizeMOTD here. Any thread; waits for a
  // Stop in progress to finish first.
  Result<std::shared_ptr<const discovery::RemoteInfo>> Start(std::string host, int64_t port,
                                                             std::string lanName,
                                                             std::string lanSubtitle);

  // Ends the run: closes the LAN socket and every session and returns when
  // every task of the run has ended; logs "proxy stopped". Returns at once,
  // logging nothing, when idle. Any thread.
  void Stop();

  // The status object: "lanPort", "running", "sessions", "version", and during
  // a run "motd", "remote", "server", "subMotd". Any thread.
  JsonTable Status();

 private:
  friend class ProxyTestPeer;

  // Keyed by the console's address itself rather than by its text form
  // "a.b.c.d:port" (which log lines show): the two match one to one, and the
  // address spares the LAN listener a formatted text for every datagram.
  using SessionTable = std::unordered_map<net::Endpoint, std::shared_ptr<Session>, EndpointHash>;

  // The LAN name the relay shows: motd_ when not blank, else the remote
  // server's own. Requires mu_.
  std::string displayName() const;

  // Ends the current run, if any. Requires runMu_, not mu_.
  void stopRun();

  // Task bodies; each is started counted and counted off by startTask.
  void clientLoop(std::stop_token stop, std::string motd, std::string subMotd);  // lan_listener.cc
  // One datagram read by the LAN listener: a discovery ping is answered, any
  // other datagram forwarded through its sender's session. False once the
  // run is found stopped.
  bool handleDatagram(std::stop_token stop, net::UdpSocket& lan, const discovery::RemoteInfo* info,
                      std::string_view motd, std::string_view subMotd, const net::ReceivedDatagram& received);
  void remoteLoop(std::stop_token stop, std::shared_ptr<Session> session);       // sessions.cc
  void cleanupLoop(std::stop_token stop);                                        // sessions.cc
  void refreshLoop(std::stop_token stop, std::string host, int64_t port);       // controller.cc

  // A remote reader's last step: closes the session unless someone already
  // has, then removes its table entry if the entry is still this session.
  // Takes mu_.
  void exitStep(const std::shared_ptr<Session>& session);

  // The open session of `client`, or a new one with its remote reader
  // started. Fails with "proxy is stopping" when no run is under way, or with
  // the socket layer's error. Called by the LAN listener only, without mu_.
  Result<std::shared_ptr<Session>> getOrCreateSession(std::stop_token stop, const net::Endpoint& client);

  // Constant after construction.
  const Timing timing_;

  // runMu_ orders whole runs: Start and Stop hold it from entry to return,
  // Stop including its wait for the run's tasks; it is taken before mu_ and
  // never by a task. So a Start that comes during a Stop begins only once
  // the stopped run has fully ended (the Stop never waits on the next run's
  // tasks, the Start never meets a half-stopped run), and a second Stop waits
  // for the first and then finds the relay idle.
  std::mutex runMu_;

  // mu_ guards the state below. Held only for memory work on these fields,
  // except that Start holds it through its probe, resolution and bind, and
  // getOrCreateSession while it opens a remote socket. No socket is closed,
  // no signal fired and no task waited for while it is held.
  mutable std::mutex mu_;
  std::shared_ptr<net::UdpSocket> listener_;  // the LAN socket; null exactly while idle
  std::optional<net::Endpoint> remote_;       // the remote server; set exactly while running
  std::shared_ptr<const discovery::RemoteInfo> info_;  // latest advertisement; null while idle
  std::string motd_;     // LAN name of the last Start, sanitized; kept after Stop
  std::string subMotd_;  // LAN subtitle of the last Start, sanitized; kept after Stop
  SessionTable sessions_;  // this run's sessions, closed ones not yet removed included
  std::optional<std::stop_source> cancel_;  // this run's cancellation signal; unset while idle

  // Synchronises itself: the run's tasks not yet ended.
  TaskCounter wg_;
};

}  // namespace vellicord::relay
