// UdpSocket owns one IPv4 UDP socket.
//
// Threads: one thread may read while any number of others send; shutdown()
// from any thread ends a blocked read at once, and every later read or send
// fails. The file descriptor itself is released only by the destructor, so a
// number that another thread may still be using is never reused. Share a
// socket between threads through std::shared_ptr and let the last holder free
// it; have exactly one owner call shutdown().
//
// Failures are Error values. A read or send that reaches its time limit fails
// with an error whose isTimeout() is true; a read on a shut-down socket fails
// with "use of closed network connection".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "net/address.h"
#include "util/error.h"

namespace vellicord::net {

// One slot of a batched read: the caller's buffer, and what arrived in it.
struct ReceivedDatagram {
  std::span<std::byte> buffer;
  size_t size = 0;  // bytes of the datagram (cut to buffer.size())
  Endpoint sender;

  std::span<const std::byte> bytes() const { return buffer.first(size); }
};

// The most datagrams one batched read or send moves.
inline constexpr size_t maxBatch = 16;

class UdpSocket {
 public:
  // A socket bound to `local` (for example 0.0.0.0:19132). The port is not
  // shared with other sockets: binding a port in use fails.
  static Result<UdpSocket> bind(const Endpoint& local);
  // A socket connected to `remote`, from an address and port the system picks.
  // With keepFree, fails with "too many open files" rather than take one of
  // the last keepFree descriptors the process may open, which stay for
  // other work.
  static Result<UdpSocket> connect(const Endpoint& remote, int keepFree = 0);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&&) = delete;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Asks for kernel receive and send buffers of `bytes` each; a refusal or a
  // smaller grant is accepted silently.
  void setBufferSizes(int bytes);

  // Every later read (or send) waits at most `limit` before it fails with a
  // time-out. Set once for a loop that reads with the same limit each time.
  void setReadTimeout(std::chrono::microseconds limit);
  void setWriteTimeout(std::chrono::microseconds limit);

  // Reads one datagram (cut to buf.size()) and its sender.
  Result<size_t> receiveFrom(std::span<std::byte> buf, Endpoint& sender);
  // Reads one datagram from the connected peer (cut to buf.size()).
  Result<size_t> receive(std::span<std::byte> buf);

  // Reads up to slots.size() (at most maxBatch) datagrams with one system
  // call: waits, within the read timeout, for the first and then takes only
  // those already queued. Returns how many slots were filled (at least one);
  // fails as receiveFrom does when not even the first could be read.
  Result<size_t> receiveBatch(std::span<ReceivedDatagram> slots);

  // Sends each of `datagrams` (at most maxBatch) as one datagram to `to`,
  // in order, with as few system calls as the kernel allows.
  Result<void> sendBatch(std::span<const std::span<const std::byte>> datagrams, const Endpoint& to);

  // Sends `data` as one datagram to `to` / to the connected peer.
  Result<void> sendTo(std::span<const std::byte> data, const Endpoint& to);
  Result<void> send(std::span<const std::byte> data);

  // Ends a blocked read at once and makes every later read and send fail.
  // Any thread; idempotent.
  void shutdown();
  bool isShutdown() const { return shutdown_.load(std::memory_order_acquire); }

  Endpoint localEndpoint() const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  Result<size_t> finishRead(ssize_t n, int err) const;

  int fd_ = -1;
  std::atomic<bool> shutdown_{false};
};

// Views of text buffers as bytes, for the send and receive calls above.
inline std::span<const std::byte> asBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

}  // namespace vellicord::net
