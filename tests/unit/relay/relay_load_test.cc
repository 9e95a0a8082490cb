// A thousand consoles at once: each gets a session of its own, and a session
// costs little enough memory that a house full of consoles never matters.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "relay_fixture.h"

namespace vellicord::relay {
namespace {

// /proc/self/statm gives total size and then resident size, both in pages. Resident pages times
// the page size gives bytes, or 0 if the file cannot be read.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(RelayLoadTest, AThousandSessionsCostAtMost128KiBEach) {
  constexpr int consoles = 1000;
  testing::FakeBedrock remote;
  Proxy proxy(testTiming());
  auto started = proxy.Start("127.0.0.1", remote.port(), "", "");
  ASSERT_TRUE(started) << started.error().text();
  std::vector<std::unique_ptr<testing::Console>> lan;
  // All consoles exist before the baseline is taken, so their own sockets are not charged to the
  // sessions.
  for (int i = 0; i < consoles; ++i) lan.push_back(std::make_unique<testing::Console>());
  const int64_t before = residentBytes();

  const std::string datagram(1400, '\x84');  // a full-sized game datagram each way
  auto begun = std::chrono::steady_clock::now();
  for (auto& console : lan) console->send(datagram);
  int echoed = 0;
  for (auto& console : lan) {
    auto reply = console->receive(5s);
    // A matching reply adds 1; a missing or different reply adds 0.
    echoed += reply && reply->bytes == datagram;
  }
  auto relayed = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(echoed, consoles);
  EXPECT_EQ(sessionCount(proxy), consoles);
  // One task per session, plus the three that the running proxy keeps without any session.
  EXPECT_EQ(ProxyTestPeer::tasks(proxy), 3 + consoles);

  // The growth in resident memory since the baseline, spread over the thousand sessions.
  const int64_t perSession = (residentBytes() - before) / consoles;
  std::printf("%d sessions: %lld bytes resident each; first round trips took %lld ms\n", consoles,
              static_cast<long long>(perSession),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(relayed).count()));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("(not checked: sanitizer memory is not the program's)\n");
#else
  // 128 KiB per session keeps 1000 sessions under 125 MiB.
  EXPECT_LE(perSession, 128 * 1024);
#endif

  auto stopping = std::chrono::steady_clock::now();
  proxy.Stop();
  // Stop ends all 1000 sessions within 5 s and leaves no task behind.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_EQ(ProxyTestPeer::tasks(proxy), 0);
}

}  // namespace
}  // namespace vellicord::relay
