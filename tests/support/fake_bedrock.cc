/*
 * Provides test doubles over loopback UDP. FakeBedrock answers pings on a background thread with a
 * pong built from a settable description and records every other datagram. Console sends to port
 * 19132 and reads replies, and StderrCapture diverts standard error into a memory file.
 * FakeBedrock's settings and its Seen record are shared with serve() under mu_. changed_ is
 * notified after each datagram so that waitFor can block until its condition holds.
 */
#include "support/fake_bedrock.h"

#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace vellicord::testing {
namespace {

// The length is given explicitly because the bytes include a zero, which would otherwise end the
// literal.
constexpr std::string_view magic{"\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16};

// Appends the most significant byte first, so 0x0102 with bytes 2 appends 01 02; bits above the
// given width are dropped.
void appendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

net::Endpoint loopback(uint16_t port) { return net::Endpoint{htonl(INADDR_LOOPBACK), port}; }

}  // namespace

// The ping is an id byte, an 8-byte time, the magic and an 8-byte GUID, 33 bytes in all.
std::string consolePing(char id, uint64_t time, uint64_t guid) {
  std::string ping(1, id);
  appendBigEndian(ping, time, 8);
  ping.append(magic);
  appendBigEndian(ping, guid, 8);
  return ping;
}

// serve() starts from the initializer list and can run before the constructor body. socket_ and
// description_ must already be initialised, which holds only while they are declared before
// thread_.
FakeBedrock::FakeBedrock(std::string description)
    : socket_(std::make_unique<net::UdpSocket>(*net::UdpSocket::bind(loopback(0)))),
      port_(socket_->localEndpoint().port),
      description_(std::move(description)),
      thread_([this] { serve(); }) {}

FakeBedrock::~FakeBedrock() { close(); }

// A second call returns at once. Shutting the socket down makes the blocked receive fail with
// isShutdown true, which ends serve(), and the socket is released only after the join.
void FakeBedrock::close() {
  if (!thread_.joinable()) return;
  socket_->shutdown();
  thread_.join();
  socket_.reset();
}

void FakeBedrock::setDescription(std::string description) {
  std::scoped_lock lock(mu_);
  description_ = std::move(description);
}

void FakeBedrock::setSilent(bool silent) {
  std::scoped_lock lock(mu_);
  silent_ = silent;
}

void FakeBedrock::setEcho(bool echo) {
  std::scoped_lock lock(mu_);
  echo_ = echo;
}

void FakeBedrock::setPongDelay(std::chrono::milliseconds delay) {
  std::scoped_lock lock(mu_);
  pongDelay_ = delay;
}

void FakeBedrock::push(uint16_t toPort, std::string_view bytes) {
  (void)socket_->sendTo(net::asBytes(bytes), loopback(toPort));
}

FakeBedrock::Seen FakeBedrock::seen() {
  std::scoped_lock lock(mu_);
  return seen_;
}

bool FakeBedrock::waitFor(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ready(seen_); });
}

void FakeBedrock::serve() {
  std::array<std::byte, 65536> buf;
  for (;;) {
    net::Endpoint from;
    auto n = socket_->receiveFrom(buf, from);
    if (!n) {
      if (socket_->isShutdown()) return;
      continue;
    }
    std::string bytes(reinterpret_cast<const char*>(buf.data()), *n);
    // A ping is at least 25 bytes long, starts with id 0x01 or 0x02, and carries the magic at
    // bytes 9 to 24.
    bool ping = bytes.size() >= 25 && (bytes[0] == 0x01 || bytes[0] == 0x02) && bytes.substr(9, 16) == magic;
    std::string reply;
    std::chrono::milliseconds delay{0};
    {
      std::scoped_lock lock(mu_);
      if (ping) {
        ++seen_.pings;
        if (!silent_) {
          // The pong is 0x1C, the ping's 8 time bytes, guid, the magic, a 2-byte length and the
          // description.
          reply = "\x1C" + bytes.substr(1, 8);
          appendBigEndian(reply, guid, 8);
          reply.append(magic);
          appendBigEndian(reply, description_.size(), 2);
          reply.append(description_);
          delay = pongDelay_;
        }
      } else {
        seen_.datagrams.push_back({from.port, bytes});
        if (!echo_) {
          // Waiters must be woken here because continue skips the notify below.
          changed_.notify_all();
          continue;
        }
        reply = bytes;
      }
      changed_.notify_all();
    }
    if (ping && reply.empty()) continue;
    // The delay runs outside the lock so that setters and waitFor are not held up.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    (void)socket_->sendTo(net::asBytes(reply), from);
  }
}

Console::Console() : socket_(*net::UdpSocket::bind(loopback(0))), port_(socket_.localEndpoint().port) {}

void Console::send(std::string_view bytes) { (void)socket_.sendTo(net::asBytes(bytes), loopback(19132)); }

std::optional<Console::Reply> Console::receive(std::chrono::milliseconds limit) {
  socket_.setReadTimeout(limit);
  std::array<std::byte, 65536> buf;
  net::Endpoint from;
  auto n = socket_.receiveFrom(buf, from);
  if (!n) return std::nullopt;
  return Reply{from.port, std::string(reinterpret_cast<const char*>(buf.data()), *n)};
}

StderrCapture::StderrCapture() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  std::array<char, 4096> buf;
  off_t at = 0;
  for (;;) {
    // pread leaves the shared file offset alone, so writes to standard error keep appending at the
    // end.
    ssize_t n = ::pread(file_, buf.data(), buf.size(), at);
    if (n <= 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
    at += n;
  }
}

bool StderrCapture::waitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool lanPortFree() { return net::UdpSocket::bind(net::Endpoint{htonl(INADDR_ANY), 19132}).has_value(); }

}  // namespace vellicord::testing
