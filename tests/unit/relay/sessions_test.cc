// How sessions are found, replaced and ended.
#include <atomic>
#include <thread>
#include <vector>

#include "relay_fixture.h"

namespace vellicord::relay {
namespace {

using testing::Console;

TEST(IdleTest, OnlyStrictlyMoreThanTheLimitIsIdle) {
  // The limit written out as a number, equal to the default Timing idleLimit in isIdle's units, so
  // the cases sit exactly at its edges.
  constexpr int64_t limit = 300'000'000'000;
  struct Case {
    int64_t elapsed;
    bool idle;
  };
  // A negative elapsed time, meaning the last activity is later than now, never counts as idle.
  for (auto [elapsed, idle] : {Case{0, false}, Case{limit - 1, false}, Case{limit, false}, Case{limit + 1, true},
                               Case{-limit - 1, false}}) {
    // Both times sit near 1e18, so adding or subtracting the limit stays well inside int64_t.
    EXPECT_EQ(isIdle(1'000'000'000'000'000'000 + elapsed, 1'000'000'000'000'000'000, Timing{}.idleLimit), idle)
        << elapsed;
  }
}

TEST(SessionTest, OfManyRacingClosersExactlyOneClosesTheSocket) {
  // Fifty rounds give the three closers many chances to race.
  for (int round = 0; round < 50; ++round) {
    // Any connected socket will do; the session is never used to send.
    auto conn = net::UdpSocket::connect(ProxyTestPeer::console(9));
    ASSERT_TRUE(conn);
    Session session(ProxyTestPeer::console(1), std::move(*conn), 0);
    std::atomic<int> winners{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i) closers.emplace_back([&] { winners += session.close() ? 1 : 0; });
    for (auto& t : closers) t.join();
    // close() reports success to exactly one caller, and the socket ends up shut down.
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(session.remoteConn.isShutdown());
  }
}

using SessionsTest = RelayTest;

TEST_F(SessionsTest, AClosedSessionStillInTheTableIsReplacedNeverReused) {
  start();
  Console console;
  // Split literal, so \x05 is not extended by the hex digit f.
  EXPECT_EQ(roundTrip(console, "\x05" "first"), "\x05" "first");
  auto old = ProxyTestPeer::session(*proxy_, console.port());
  ASSERT_TRUE(old);
  // Closed as far as the flag goes, but its reader still runs and its entry
  // stays: the moment between a close and the reader's exit step.
  old->closed = true;

  // The closed flag alone makes the next datagram create a new session, with a new socket and
  // therefore a new source port.
  EXPECT_EQ(roundTrip(console, "\x05second"), "\x05second");
  auto replacement = ProxyTestPeer::session(*proxy_, console.port());
  ASSERT_TRUE(replacement);
  EXPECT_NE(replacement, old);
  auto seen = remote_.seen();
  ASSERT_EQ(seen.datagrams.size(), 2u);
  EXPECT_NE(seen.datagrams[0].fromPort, seen.datagrams[1].fromPort) << "the closed session's socket was reused";

  // The old reader's exit step leaves the newer entry alone.
  old->remoteConn.shutdown();
  // Four tasks, three for the run and one for the replacement's reader, mean the old reader has
  // exited.
  ASSERT_TRUE(eventually([&] { return ProxyTestPeer::tasks(*proxy_) == 4; }));
  // The old reader's exit left the entry alone, since the entry already points at the replacement.
  EXPECT_EQ(ProxyTestPeer::session(*proxy_, console.port()), replacement);
  EXPECT_EQ(roundTrip(console, "\x05third"), "\x05third");
  EXPECT_EQ(remote_.seen().datagrams.back().fromPort, seen.datagrams[1].fromPort);
}

TEST_F(SessionsTest, NoSessionIsMadeWhileIdle) {
  // With no run, session creation fails and starts no task.
  auto made = ProxyTestPeer::getOrCreateSession(*proxy_, 4000);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "proxy is stopping");
  EXPECT_EQ(sessionCount(*proxy_), 0);
  EXPECT_EQ(ProxyTestPeer::tasks(*proxy_), 0);
}

TEST_F(SessionsTest, EitherDirectionKeepsASessionAliveAndSilenceEndsIt) {
  Timing timing = testTiming();
  timing.idleLimit = 300ms;
  timing.readDeadline = 20ms;
  timing.reaperPeriod = 1h;  // the remote reader alone watches the idle limit
  proxy_ = std::make_unique<Proxy>(timing);
  start();
  Console console;
  EXPECT_EQ(roundTrip(console, "\x05hello"), "\x05hello");
  uint16_t sessionPort = remote_.seen().datagrams.front().fromPort;

  // The remote server alone talks for three idle limits, empty datagrams
  // included; the console stays silent.
  for (int i = 0; i < 9; ++i) {
    // Odd rounds push empty datagrams, which must count as activity too.
    std::string data = i % 2 ? "" : "\x84world";
    remote_.push(sessionPort, data);
    auto got = console.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, data);
    // Nine pushes 100 ms apart span 900 ms, which is three idle limits of 300 ms.
    std::this_thread::sleep_for(100ms);
  }
  // The console alone talks.
  remote_.setEcho(false);
  auto lastSent = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(100ms);
    console.send("\x05tick");
    lastSent = std::chrono::steady_clock::now();
  }
  auto seen = remote_.seen();
  // A single source port throughout shows the session was never replaced.
  for (const auto& d : seen.datagrams) EXPECT_EQ(d.fromPort, sessionPort);
  EXPECT_EQ(sessionCount(*proxy_), 1);

  // Then silence: the remote reader notices soon after the limit.
  ASSERT_TRUE(eventually([&] { return sessionCount(*proxy_) == 0; }));
  // At least 290 ms after the last datagram, allowing 10 ms of slack under the 300 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - lastSent, 290ms);
  // Three tasks remain for the run itself once the session's reader has exited.
  EXPECT_EQ(ProxyTestPeer::tasks(*proxy_), 3);
}

TEST_F(SessionsTest, TheIdleReaperClosesASessionItsReaderHasNotNoticed) {
  Timing timing = testTiming();
  timing.idleLimit = 100ms;
  timing.reaperPeriod = 50ms;
  timing.readDeadline = 30s;  // the reader sleeps through the idle limit
  proxy_ = std::make_unique<Proxy>(timing);
  start();
  Console console;
  EXPECT_EQ(roundTrip(console, "\x05hello"), "\x05hello");
  // The reaper, running every 50 ms, ends the session soon after 100 ms of silence.
  ASSERT_TRUE(eventually([&] { return sessionCount(*proxy_) == 0; }, 2s));
  // The reader, woken by the close, has exited.
  ASSERT_TRUE(eventually([&] { return ProxyTestPeer::tasks(*proxy_) == 3; }));
  // The console's next datagram opens a new session.
  EXPECT_EQ(roundTrip(console, "\x05" "back"), "\x05" "back");
  auto seen = remote_.seen();
  // The new session sends from a new port.
  EXPECT_NE(seen.datagrams[0].fromPort, seen.datagrams[1].fromPort);
}

TEST_F(SessionsTest, ARemoteThatGoesAwayEndsTheSession) {
  start();
  Console console;
  EXPECT_EQ(roundTrip(console, "\x05hello"), "\x05hello");
  // Closing the fake remote leaves its port with nothing bound to it.
  remote_.close();
  // The datagram is refused; the refusal ends the session's read.
  console.send("\x05" "anyone?");
  EXPECT_TRUE(eventually([&] { return sessionCount(*proxy_) == 0; }));
  EXPECT_TRUE(eventually([&] { return ProxyTestPeer::tasks(*proxy_) == 3; }));
  // Losing one session does not end the run.
  EXPECT_TRUE(isRunning(*proxy_));
}

TEST_F(SessionsTest, StopWhileTrafficFlowsEndsEverySessionQuietly) {
  testing::StderrCapture log;
  start();
  std::atomic<bool> done{false};
  std::vector<std::thread> consoles;
  for (int i = 0; i < 4; ++i) {
    consoles.emplace_back([&] {
      Console console;
      for (int n = 0; n < 100'000 && !done; ++n) {
        console.send("\x84" + std::to_string(n));
        (void)console.receive(1ms);
      }
    });
  }
  // Each console thread has its own session before Stop.
  ASSERT_TRUE(eventually([&] { return sessionCount(*proxy_) == 4; }));
  auto before = std::chrono::steady_clock::now();
  proxy_->Stop();
  // Stop ends four busy sessions within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(ProxyTestPeer::tasks(*proxy_), 0);
  EXPECT_EQ(sessionCount(*proxy_), 0);
  EXPECT_TRUE(testing::lanPortFree());
  done = true;
  for (auto& t : consoles) t.join();
  auto text = log.text();
  // Stopping must not show up as a LAN read error in the log.
  EXPECT_EQ(text.find("LAN read error"), std::string::npos) << text;
  EXPECT_NE(text.find("proxy stopped"), std::string::npos);
}

}  // namespace
}  // namespace vellicord::relay
