#include "net/udp_socket.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "util/text.h"

namespace vellicord::net {
namespace {

// Socket errors are the lower half of messages that users read, after a
// prefix that says what was being done ("server did not answer Bedrock ping:
// connection refused"), so they carry the system's plain text alone, with a
// lower-case first letter as our messages have.
Error osError(int err) {
  Error e = Error::fromErrno("", err);
  return Error(lowerFirst(e.text()), e.code());
}

Error timeoutError() { return Error("timed out", std::make_error_code(std::errc::timed_out)); }

Error closedError() {
  return Error("use of closed network connection", std::make_error_code(std::errc::bad_file_descriptor));
}

Result<int> openSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(osError(errno));
  return fd;
}

// True when descriptor `fd` is one of the last `keepFree` the process may
// open. The system hands out the lowest free number, so a caller that never
// keeps such a descriptor leaves the top `keepFree` numbers to everyone else.
bool inReserve(int fd, int keepFree) {
  if (keepFree <= 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + static_cast<rlim_t>(keepFree) >= limit.rlim_cur;
}

timeval toTimeval(std::chrono::microseconds limit) {
  // A zero timeval means "wait forever"; the shortest real limit is 1 µs.
  if (limit.count() < 1) limit = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  return tv;
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const Endpoint& local) {
  auto fd = openSocket();
  if (!fd) return fail(fd.error());
  UdpSocket sock(*fd);
  sockaddr_in sa = local.toSockaddr();
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(osError(errno));
  }
  return sock;
}

Result<UdpSocket> UdpSocket::connect(const Endpoint& remote, int keepFree) {
  auto fd = openSocket();
  if (!fd) return fail(fd.error());
  UdpSocket sock(*fd);
  if (inReserve(*fd, keepFree)) return fail(osError(EMFILE));
  sockaddr_in sa = remote.toSockaddr();
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(osError(errno));
  }
  return sock;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(other.fd_), shutdown_(other.shutdown_.load()) {
  other.fd_ = -1;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::setBufferSizes(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void UdpSocket::setReadTimeout(std::chrono::microseconds limit) {
  timeval tv = toTimeval(limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void UdpSocket::setWriteTimeout(std::chrono::microseconds limit) {
  timeval tv = toTimeval(limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<size_t> UdpSocket::finishRead(ssize_t n, int err) const {
  // shutdown() wakes a blocked read, which then returns 0 like an empty
  // datagram (or fails); the flag tells the two apart.
  if (isShutdown()) return fail(closedError());
  if (n >= 0) return static_cast<size_t>(n);
  if (err == EAGAIN || err == EWOULDBLOCK) return fail(timeoutError());
  return fail(osError(err));
}

Result<size_t> UdpSocket::receiveFrom(std::span<std::byte> buf, Endpoint& sender) {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    int err = errno;
    if (n < 0 && err == EINTR && !isShutdown()) continue;
    if (n >= 0) sender = Endpoint::fromSockaddr(sa);
    return finishRead(n, err);
  }
}

Result<size_t> UdpSocket::receive(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    int err = errno;
    if (n < 0 && err == EINTR && !isShutdown()) continue;
    return finishRead(n, err);
  }
}

Result<size_t> UdpSocket::receiveBatch(std::span<ReceivedDatagram> slots) {
  const size_t n = std::min(slots.size(), maxBatch);
  std::array<mmsghdr, maxBatch> headers{};
  std::array<iovec, maxBatch> vectors{};
  std::array<sockaddr_in, maxBatch> senders{};
  for (size_t i = 0; i < n; ++i) {
    vectors[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &senders[i];
    headers[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  for (;;) {
    // MSG_WAITFORONE: block (within SO_RCVTIMEO) for the first datagram only.
    int got = ::recvmmsg(fd_, headers.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    int err = errno;
    if (got < 0 && err == EINTR && !isShutdown()) continue;
    auto read = finishRead(got, err);
    if (!read) return read;
    for (size_t i = 0; i < *read; ++i) {
      slots[i].size = headers[i].msg_len;
      slots[i].sender = Endpoint::fromSockaddr(senders[i]);
    }
    // A shutdown() wakes the read with one empty "datagram"; finishRead has
    // already turned that into the closed error.
    return *read;
  }
}

Result<void> UdpSocket::sendBatch(std::span<const std::span<const std::byte>> datagrams, const Endpoint& to) {
  const size_t n = std::min(datagrams.size(), maxBatch);
  std::array<mmsghdr, maxBatch> headers{};
  std::array<iovec, maxBatch> vectors{};
  sockaddr_in sa = to.toSockaddr();
  for (size_t i = 0; i < n; ++i) {
    vectors[i] = {const_cast<std::byte*>(datagrams[i].data()), datagrams[i].size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &sa;
    headers[i].msg_hdr.msg_namelen = sizeof sa;
  }
  size_t sent = 0;
  while (sent < n) {
    if (isShutdown()) return fail(closedError());
    int done = ::sendmmsg(fd_, headers.data() + sent, static_cast<unsigned>(n - sent), MSG_NOSIGNAL);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(timeoutError());
      return fail(osError(errno));
    }
    sent += static_cast<size_t>(done);
  }
  return {};
}

Result<void> UdpSocket::sendTo(std::span<const std::byte> data, const Endpoint& to) {
  if (isShutdown()) return fail(closedError());
  sockaddr_in sa = to.toSockaddr();
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(timeoutError());
    return fail(osError(errno));
  }
}

Result<void> UdpSocket::send(std::span<const std::byte> data) {
  if (isShutdown()) return fail(closedError());
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(timeoutError());
    return fail(osError(errno));
  }
}

void UdpSocket::shutdown() {
  if (shutdown_.exchange(true, std::memory_order_acq_rel)) return;
  // On an unconnected socket this reports ENOTCONN but still wakes readers.
  ::shutdown(fd_, SHUT_RDWR);
}

Endpoint UdpSocket::localEndpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return Endpoint::fromSockaddr(sa);
}

}  // namespace vellicord::net
