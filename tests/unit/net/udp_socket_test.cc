/*
 * Exercises UdpSocket over loopback. A Pair binds a server to a kernel-chosen port and connects a
 * client to it. The tests check that datagrams, from empty up to the largest UDP payload, cross
 * both ways with their bytes, sizes, senders and order intact, both singly and in batches. The
 * other tests pin down failures by their text and their isTimeout flag: an expired read timeout, a
 * read ended by shutdown from another thread, a bind to a port already in use, and an ICMP refusal
 * seen by a connected socket.
 */
#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

namespace vellicord::net {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port when the socket is bound.
Endpoint loopback(uint16_t port) { return *resolveUdp4("127.0.0.1:" + std::to_string(port)); }

// server is declared first, so it is bound before client is built from its local port; swapping
// the two members would connect to a socket not yet bound.
struct Pair {
  UdpSocket server = *UdpSocket::bind(loopback(0));
  UdpSocket client = *UdpSocket::connect(loopback(server.localEndpoint().port));
};

TEST(UdpSocket, CarriesDatagramsBothWaysUnchanged) {
  Pair p;
  std::array<std::byte, 2048> buf{};
  // The explicit length 8 keeps the embedded NUL and the byte after it, so the payload is \x01,
  // hello, NUL, x. The empty view checks a zero-length datagram.
  for (std::string_view payload : {std::string_view(""), std::string_view("\x01hello\0x", 8)}) {
    ASSERT_TRUE(p.client.send(asBytes(payload)));
    Endpoint from;
    auto n = p.server.receiveFrom(buf, from);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf.data()), *n), payload);
    // A connected client sends from its own bound endpoint, so the server sees that endpoint as
    // the sender, and replying to it reaches the client.
    EXPECT_EQ(from, p.client.localEndpoint());
    ASSERT_TRUE(p.server.sendTo(asBytes(payload), from));
    auto m = p.client.receive(buf);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, payload.size());
  }
}

TEST(UdpSocket, BatchesKeepEveryDatagramWholeAndInOrder) {
  Pair p;
  // The timeouts turn a lost datagram into a failed read instead of a hung test.
  p.server.setReadTimeout(1s);
  p.client.setReadTimeout(1s);
  // 65507 is 65535 minus the 20-byte IPv4 header and the 8-byte UDP header. All four sizes differ,
  // so the sizes alone reveal any reordering later.
  const std::string sizes[] = {"", "x", std::string(1400, 'b'), std::string(65507, 'L')};
  std::vector<std::span<const std::byte>> out;
  for (const auto& d : sizes) out.push_back(asBytes(d));

  // Sent one by one, read as one batch (the largest UDP payload included).
  for (const auto& d : out) ASSERT_TRUE(p.client.send(d));
  // Each of the maxBatch slots gets its own 65535-byte window, slot i starting at i * 65535, so no
  // datagram can be cut short.
  std::vector<std::byte> storage(maxBatch * 65535);
  std::array<ReceivedDatagram, maxBatch> slots;
  for (size_t i = 0; i < maxBatch; ++i) slots[i].buffer = {storage.data() + i * 65535, 65535};
  size_t got = 0;
  // A batch read may return fewer datagrams than are queued. Passing only the unused slots keeps
  // datagram i in slot i. This relies on maxBatch being at least the four datagrams sent.
  while (got < out.size()) {
    auto n = p.server.receiveBatch(std::span(slots).subspan(got));
    ASSERT_TRUE(n) << n.error().text();
    got += *n;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(slots[i].size, out[i].size()) << i;
    EXPECT_TRUE(std::ranges::equal(slots[i].bytes(), out[i])) << i;
    EXPECT_EQ(slots[i].sender, p.client.localEndpoint());
  }

  // Sent as one batch, read one by one in the same order.
  ASSERT_TRUE(p.server.sendBatch(out, p.client.localEndpoint()));
  std::vector<std::byte> buf(65535);
  for (const auto& d : out) {
    auto n = p.client.receive(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, d.size());
  }

  // A batched read ends at once, as closed, when the socket is shut down.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    p.server.shutdown();
  });
  auto n = p.server.receiveBatch(slots);
  // Joined before any ASSERT can return, because destroying a joinable std::thread calls
  // std::terminate.
  t.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "use of closed network connection");
}

TEST(UdpSocket, ReadTimeoutIsReportedAsSuch) {
  Pair p;
  p.server.setReadTimeout(50ms);
  std::array<std::byte, 16> buf{};
  Endpoint from;
  auto start = std::chrono::steady_clock::now();
  auto n = p.server.receiveFrom(buf, from);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().isTimeout()) << n.error().text();
  // At least 40 ms, 10 ms under the set timeout, shows the read really waited rather than failing
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(UdpSocket, ShutdownFromAnotherThreadEndsABlockedReadAtOnce) {
  for (bool connected : {false, true}) {
    Pair p;
    UdpSocket& reader = connected ? p.client : p.server;
    // Starting from a success value means the ASSERT_FALSE below passes only if the thread's
    // failed read overwrote it.
    Result<size_t> got = 0;
    std::thread t([&] {
      std::array<std::byte, 16> buf{};
      Endpoint from;
      got = connected ? reader.receive(buf) : reader.receiveFrom(buf, from);
    });
    // Gives the thread time to block in its read, so the shutdown below has to wake a read that is
    // already waiting.
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    reader.shutdown();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().isTimeout());
    EXPECT_EQ(got.error().text(), "use of closed network connection");
    EXPECT_FALSE(reader.send(asBytes("x")));
    reader.shutdown();  // a second close changes nothing
  }
}

TEST(UdpSocket, BindingAPortInUseFails) {
  auto first = UdpSocket::bind(loopback(0));
  ASSERT_TRUE(first);
  // Binding the port the first socket holds must fail with this exact text.
  auto second = UdpSocket::bind(loopback(first->localEndpoint().port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "address already in use");
}

TEST(UdpSocket, RefusalByTheNetworkIsAReadError) {
  // A port with nobody on it: the ICMP refusal comes back on the connected socket.
  uint16_t port;
  {
    // The temporary socket closes at the end of the block, leaving a port with nothing bound to
    // it.
    auto tmp = UdpSocket::bind(loopback(0));
    port = tmp->localEndpoint().port;
  }
  auto c = UdpSocket::connect(loopback(port));
  ASSERT_TRUE(c);
  c->setReadTimeout(1s);
  ASSERT_TRUE(c->send(asBytes("ping")));
  std::array<std::byte, 16> buf{};
  auto n = c->receive(buf);
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().isTimeout());
  // Within the 1 s timeout, the refusal arrives as its own error rather than as a timeout.
  EXPECT_EQ(n.error().text(), "connection refused");
}

}  // namespace
}  // namespace vellicord::net
