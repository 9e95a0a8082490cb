// A two-port Ethernet bridge in user space that can delay and drop frames:
// the impaired wire of the network tests, since the test machines' kernels
// have no netem qdisc.
//
//   lossy_link IFACE_A IFACE_B
//
// Run in a namespace of its own between two veth ends. Every frame read on
// one interface is sent out of the other. Lines on standard input:
//   impair DELAY_MS LOSS_PERCENT   from now on hold every frame DELAY_MS and
//                                  drop that share of IPv4 frames, each way;
//                                  answers "ok"
//   stats                          answers {"ab":N,"ba":N,"dropped":N,"errors":N}:
//                                  frames sent on from A to B and from B to A,
//                                  frames dropped, and failed sends
// It prints "ready" once both ports are open and ends at end of input.
//
// Only IPv4 frames are ever dropped: losing ARP would only stall the test's
// first datagrams, not show anything about the relay. Drops come from a
// fixed-seed generator so that a run can be repeated.
//
// The hosts on the wire must compute their checksums themselves (the test
// turns transmit checksum offload off on their veth ends): a veth hands its
// peer frames whose UDP checksum is still only partial, and a frame copied
// through a packet socket leaves exactly as it was read, so the receiver
// would drop it. Carrying the partial checksum across with PACKET_VNET_HDR
// would work too, but complete frames keep this program a plain copier and
// make the wire look like a real one.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "lossy_link: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A packet socket that sees every frame arriving on `name`, and sends on it.
int openPort(const char* name) {
  const unsigned index = if_nametoindex(name);
  if (index == 0) die(name);
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) die("socket");
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  // Frames this program sends out of the port must not come back to it.
  const int one = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0) die("PACKET_IGNORE_OUTGOING");
  // Frames for the host behind the other port carry that host's address.
  packet_mreq promisc{};
  promisc.mr_ifindex = static_cast<int>(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) < 0) die("promiscuous mode");
  // Room for a held burst while this process waits for the CPU.
  const int bytes = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0) die("SO_RCVBUFFORCE");
  return fd;
}

struct Frame {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

// One direction of the wire: frames read on `in`, held in `held`, sent on `out`.
struct Direction {
  int in;
  int out;
  std::deque<Frame> held;
  uint64_t forwarded = 0;
};

struct Link {
  Clock::duration delay{};
  uint32_t dropBelow = 0;  // a draw under this drops the frame
  std::mt19937 rng{20240611};
  uint64_t dropped = 0;
  uint64_t errors = 0;

  void send(Direction& d, const std::vector<unsigned char>& bytes) {
    if (::send(d.out, bytes.data(), bytes.size(), 0) < 0) {
      ++errors;
    } else {
      ++d.forwarded;
    }
  }

  // Reads every frame queued on d.in, dropping, holding or passing each.
  void read(Direction& d) {
    unsigned char buffer[65536];
    for (;;) {
      const ssize_t n = recv(d.in, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        die("recv");
      }
      const bool ipv4 = n >= 14 && buffer[12] == 0x08 && buffer[13] == 0x00;
      if (ipv4 && dropBelow != 0 && rng() < dropBelow) {
        ++dropped;
        continue;
      }
      std::vector<unsigned char> bytes(buffer, buffer + n);
      // Frames leave in arrival order: nothing overtakes a held frame.
      if (delay == Clock::duration{} && d.held.empty()) {
        send(d, bytes);
      } else {
        d.held.push_back({Clock::now() + delay, std::move(bytes)});
      }
    }
  }

  // Sends the held frames whose time has come.
  void release(Direction& d, Clock::time_point now) {
    while (!d.held.empty() && d.held.front().due <= now) {
      send(d, d.held.front().bytes);
      d.held.pop_front();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lossy_link IFACE_A IFACE_B\n");
    return 2;
  }
  const int a = openPort(argv[1]);
  const int b = openPort(argv[2]);
  Direction ab{a, b, {}};
  Direction ba{b, a, {}};
  Link link;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ready\n");

  std::string input;
  for (;;) {
    // Wake for input, for frames, or when the earliest held frame is due.
    timespec wait{};
    timespec* timeout = nullptr;
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (const Direction* d : {&ab, &ba}) {
      if (!d->held.empty()) next = std::min(next, d->held.front().due);
    }
    if (next != Clock::time_point::max()) {
      const auto left = std::max(Clock::duration{}, next - now);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      timeout = &wait;
    }
    pollfd fds[3] = {{0, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
    if (ppoll(fds, 3, timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      die("ppoll");
    }
    if (fds[1].revents & POLLIN) link.read(ab);
    if (fds[2].revents & POLLIN) link.read(ba);
    const auto after = Clock::now();
    link.release(ab, after);
    link.release(ba, after);

    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char chunk[512];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return 0;
      input.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        std::istringstream line(input.substr(0, end));
        std::string command;
        line >> command;
        if (command == "impair") {
          double delayMs = 0;
          double lossPercent = 0;
          line >> delayMs >> lossPercent;
          link.delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(delayMs));
          link.dropBelow = static_cast<uint32_t>(lossPercent / 100 * 4294967295.0);
          std::printf("ok\n");
        } else if (command == "stats") {
          std::printf("{\"ab\":%llu,\"ba\":%llu,\"dropped\":%llu,\"errors\":%llu}\n",
                      static_cast<unsigned long long>(ab.forwarded), static_cast<unsigned long long>(ba.forwarded),
                      static_cast<unsigned long long>(link.dropped), static_cast<unsigned long long>(link.errors));
        } else if (!command.empty()) {
          std::printf("unknown command: %s\n", command.c_str());
        }
      }
    }
  }
}
