// Test doubles for the two ends of the relay, on loopback UDP.
//
// FakeBedrock plays a remote Minecraft Bedrock server: it answers RakNet
// unconnected pings with a pong carrying its description, echoes every other
// datagram to its sender, and records what it got from which source port.
// Console plays a console on the LAN: a socket of its own that talks to UDP
// 19132 on loopback.
//
// Threads: FakeBedrock serves on a thread of its own; every member may be
// called from any thread. A Console belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/udp_socket.h"

namespace vellicord::testing {

using namespace std::chrono_literals;

// A 33-byte unconnected ping with the given id (0x01 or 0x02).
std::string consolePing(char id = 0x01, uint64_t time = 0x0102030405060708, uint64_t guid = 42);

class FakeBedrock {
 public:
  // A description of nine fields; the pong pads nothing, as real servers do.
  static constexpr std::string_view defaultDescription = "MCPE;Fake Server;766;1.21.50;3;10;123;Fake Sub;Survival";
  static constexpr uint64_t guid = 0x1122334455667788;

  struct Datagram {
    uint16_t fromPort;
    std::string bytes;
  };
  struct Seen {
    int pings = 0;                   // unconnected pings answered or ignored
    std::vector<Datagram> datagrams;  // everything else, in arrival order
  };

  explicit FakeBedrock(std::string description = std::string(defaultDescription));
  ~FakeBedrock();
  FakeBedrock(const FakeBedrock&) = delete;
  FakeBedrock& operator=(const FakeBedrock&) = delete;

  uint16_t port() const { return port_; }

  // What later pongs advertise.
  void setDescription(std::string description);
  // Pings go unanswered (a host that does not run a Bedrock server).
  void setSilent(bool silent);
  // Game datagrams are still recorded but no longer echoed.
  void setEcho(bool echo);
  // Each pong waits this long before it goes out (a slow or distant server).
  void setPongDelay(std::chrono::milliseconds delay);

  // Sends `bytes` unasked to a loopback port, as a server pushing world data.
  void push(uint16_t toPort, std::string_view bytes);

  Seen seen();
  // Waits until `ready` holds for what was seen; false after `limit`.
  bool waitFor(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds limit = 2s);

  // Closes the socket now and frees its port: later datagrams to it are
  // refused. Not concurrently with itself.
  void close();

 private:
  void serve();

  std::unique_ptr<net::UdpSocket> socket_;
  uint16_t port_;
  std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::string description_;
  bool silent_ = false;
  bool echo_ = true;
  std::chrono::milliseconds pongDelay_{0};
  Seen seen_;
  std::thread thread_;
};

class Console {
 public:
  Console();
  uint16_t port() const { return port_; }

  // Sends one datagram to 127.0.0.1:19132.
  void send(std::string_view bytes);

  struct Reply {
    uint16_t fromPort;
    std::string bytes;
  };
  // The next datagram, or nothing within `limit`.
  std::optional<Reply> receive(std::chrono::milliseconds limit = 2s);

 private:
  net::UdpSocket socket_;
  uint16_t port_;
};

// Everything written to standard error while it lives, for checking log lines.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  // Waits until `needle` has been written; false after `limit`.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit = 2s) const;

 private:
  int file_;
  int saved_;
};

// True when UDP 0.0.0.0:19132 can be bound right now.
bool lanPortFree();

}  // namespace vellicord::testing
