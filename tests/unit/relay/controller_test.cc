// Starting, stopping and reporting on runs, and the refresh task.
#include <netinet/in.h>

#include <algorithm>
#include <future>
#include <string>

#include "discovery/remote_info.h"
#include "relay_fixture.h"

namespace vellicord::relay {
namespace {

using testing::Console;
using testing::FakeBedrock;
using testing::StderrCapture;

// Serializes the whole status object, so tests can compare exact JSON.
std::string statusJson(Proxy& proxy) { return toJson(proxy.Status()); }

std::string serverMotd(Proxy& proxy) {
  auto status = proxy.Status();
  auto server = status.find("server");
  if (!server) return "<none>";
  JsonTable wrapper;
  wrapper.set("s", *server);
  std::string json = toJson(wrapper);
  auto at = json.find("\"motd\":\"");
  return json.substr(at + 8, json.find('"', at + 8) - at - 8);
}

std::string serverPort(Proxy& proxy) {
  auto status = proxy.Status();
  auto remote = status.find("remote");
  return remote ? *remote->asString() : "<none>";
}

// The four members reported while idle. The expected strings list the status keys alphabetically,
// while the nested server object keeps its own member order.
const std::string idleStatus = R"({"lanPort":19132,"running":false,"sessions":0,"version":"1.1.0"})";

using ControllerTest = RelayTest;

TEST_F(ControllerTest, StatusHasFourMembersWhileIdleAndEightWhileRunning) {
  EXPECT_EQ(statusJson(*proxy_), idleStatus);

  // A blank LAN name shows the server's own; no subtitle shows none, even
  // though the server has one.
  start("   ", "");
  std::string port = std::to_string(remote_.port());
  // Running adds motd, remote, server and subMotd, making eight members. The blank LAN name yields
  // the server's Fake Server. The empty subtitle stays empty even though the server reports Fake
  // Sub.
  EXPECT_EQ(statusJson(*proxy_),
            R"({"lanPort":19132,"motd":"Fake Server","remote":"127.0.0.1:)" + port +
                R"(","running":true,"server":{"host":"127.0.0.1","port":)" + port +
                R"(,"motd":"Fake Server","subMotd":"Fake Sub","protocol":"766","version":"1.21.50",)"
                R"("players":"3","maxPlayers":"10","gameMode":"Survival"},"sessions":0,"subMotd":"","version":"1.1.0"})");

  proxy_->Stop();
  EXPECT_EQ(statusJson(*proxy_), idleStatus) << "the last run's names are not reported while idle";
}

TEST_F(ControllerTest, StartAndStopAreLoggedAndStopWhileIdleDoesNothing) {
  StderrCapture log;
  // A Stop while idle writes nothing to the log.
  proxy_->Stop();
  EXPECT_EQ(log.text(), "");

  // The LAN name has quotes and a semicolon. The status shows the semicolon turned into a comma
  // and the quotes escaped by JSON.
  start("Say \"hi\"; or not", "");
  EXPECT_EQ(statusJson(*proxy_).find(R"("motd":"Say \"hi\", or not")") != std::string::npos, true);
  proxy_->Stop();
  proxy_->Stop();
  auto text = log.text();
  // The log line quotes the name and shows each of the name's quotes as a backslash and a quote.
  EXPECT_NE(text.find(" proxy started: 0.0.0.0:19132 -> 127.0.0.1:" + std::to_string(remote_.port()) +
                      " (LAN name \"Say \\\"hi\\\", or not\")\n"),
            std::string::npos)
      << text;
  // There are exactly two log lines, started and stopped; the second Stop, made while idle, logs
  // nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find(" proxy stopped\n"), std::string::npos) << text;
}

TEST_F(ControllerTest, StartWhileRunningIsRefusedAndTheRunGoesOn) {
  start("Den", "");
  Console console;
  EXPECT_EQ(roundTrip(console, "\x05hi"), "\x05hi");
  FakeBedrock other;
  // The second Start is refused before any probe, so the other fake server never sees a ping. The
  // first run keeps its remote, its name and its session.
  auto again = proxy_->Start("127.0.0.1", other.port(), "Other", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a connection is already running; stop it first");
  EXPECT_EQ(other.seen().pings, 0);
  EXPECT_EQ(serverPort(*proxy_), "127.0.0.1:" + std::to_string(remote_.port()));
  EXPECT_NE(statusJson(*proxy_).find(R"("motd":"Den")"), std::string::npos);
  EXPECT_EQ(sessionCount(*proxy_), 1);
  EXPECT_EQ(roundTrip(console, "\x05still"), "\x05still");
}

TEST_F(ControllerTest, TwoStartsAtOnceStartOneRun) {
  remote_.setPongDelay(200ms);  // the two overlap
  auto first = std::async(std::launch::async, [&] { return proxy_->Start("127.0.0.1", remote_.port(), "", ""); });
  auto second = std::async(std::launch::async, [&] { return proxy_->Start("127.0.0.1", remote_.port(), "", ""); });
  auto a = first.get();
  auto b = second.get();
  // Exactly one Start succeeds; the expression a ? b : a picks whichever result failed.
  ASSERT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error().text(), "a connection is already running; stop it first");
  EXPECT_TRUE(isRunning(*proxy_));
  // The losing Start never probed, so the remote saw a single ping.
  EXPECT_EQ(remote_.seen().pings, 1);
}

TEST_F(ControllerTest, AStartAgainstASilentHostFailsAfterTheProbeLimitAndLeavesThePortFree) {
  proxy_ = std::make_unique<Proxy>();  // the real 2.5 s probe limit
  remote_.setSilent(true);
  auto begun = std::chrono::steady_clock::now();
  auto started = proxy_->Start("127.0.0.1", remote_.port(), "", "");
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("server did not answer Bedrock ping: ")) << started.error().text();
  EXPECT_TRUE(started.error().isTimeout());
  // The range 2.4 to 3.5 s brackets the 2.5 s probe limit with slack for scheduling.
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(statusJson(*proxy_), idleStatus);
  // A failed Start releases the LAN port and leaves no task counted.
  EXPECT_TRUE(testing::lanPortFree());
  EXPECT_EQ(ProxyTestPeer::tasks(*proxy_), 0);
}

TEST_F(ControllerTest, AStartWhileAnotherSocketHoldsTheLanPortIsExplained) {
  auto holder = net::UdpSocket::bind(net::Endpoint{htonl(INADDR_ANY), lanPort});
  ASSERT_TRUE(holder);
  auto started = proxy_->Start("127.0.0.1", remote_.port(), "", "");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("cannot use UDP 19132 on this PC: ")) << started.error().text();
  ASSERT_NE(started.error().cause(), nullptr);
  // The message embeds the cause's text after its own prefix.
  EXPECT_NE(started.error().text().find(started.error().cause()->text()), std::string::npos);
  EXPECT_EQ(statusJson(*proxy_), idleStatus);
  EXPECT_EQ(ProxyTestPeer::tasks(*proxy_), 0);
}

TEST_F(ControllerTest, ANewRunAfterStopUsesTheNewServerAndAFreshTable) {
  StderrCapture log;
  start("First", "");
  Console console;
  EXPECT_EQ(roundTrip(console, "\x05one"), "\x05one");
  proxy_->Stop();

  // With an empty LAN name, the new run takes its name from this server's description; its
  // subtitle comes from the Start argument.
  FakeBedrock second("MCPE;Second Server;766;1.21.50;0;5;9;;Creative");
  auto started = proxy_->Start("127.0.0.1", second.port(), "", "Upstairs");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ((*started)->MOTD, "Second Server");
  EXPECT_EQ(serverPort(*proxy_), "127.0.0.1:" + std::to_string(second.port()));
  EXPECT_EQ(serverMotd(*proxy_), "Second Server");
  EXPECT_NE(statusJson(*proxy_).find(R"("motd":"Second Server")"), std::string::npos);
  EXPECT_NE(statusJson(*proxy_).find(R"("subMotd":"Upstairs")"), std::string::npos);
  // The session made during the first run did not survive Stop, so the new table starts empty.
  EXPECT_EQ(sessionCount(*proxy_), 0);

  EXPECT_EQ(roundTrip(console, "\x05two"), "\x05two");
  // The same console port now reaches only the new server. The old server still counts just the
  // one datagram from the first run.
  EXPECT_EQ(second.seen().datagrams.size(), 1u);
  EXPECT_EQ(remote_.seen().datagrams.size(), 1u);
  EXPECT_NE(log.text().find("(LAN name \"Second Server\")"), std::string::npos) << log.text();
}

class RefreshTest : public RelayTest {
 protected:
  // Refreshes run every 100 ms and each probe gets 300 ms, so several refreshes fit within the 2 s
  // that eventually waits.
  static Timing refreshing() {
    Timing t = testTiming();
    t.refreshPeriod = 100ms;
    t.probeLimit = 300ms;
    return t;
  }
  RefreshTest() : RelayTest(refreshing()) {}
};

TEST_F(RefreshTest, ASuccessfulRefreshReplacesTheServerAndAFailedOneKeepsIt) {
  StderrCapture log;
  start();
  remote_.setDescription("MCPE;Renamed;766;1.21.50;7;10;123;Fake Sub;Survival");
  // A refresh picks up the changed description within a few periods.
  ASSERT_TRUE(eventually([&] { return serverMotd(*proxy_) == "Renamed"; }));
  // Pongs follow within a read deadline.
  Console console;
  // Pongs are built from the refreshed server data only after a read deadline at most, so the ping
  // is repeated until a pong carries the new name.
  ASSERT_TRUE(eventually([&] {
    console.send(testing::consolePing());
    auto pong = console.receive();
    return pong && pong->bytes.find(";Renamed;") != std::string::npos;
  }));

  // Once the remote falls silent, a refresh fails and is logged, while the last good server and
  // the run stay in place.
  remote_.setSilent(true);
  ASSERT_TRUE(log.waitFor("status refresh failed: server did not answer Bedrock ping: "));
  EXPECT_EQ(serverMotd(*proxy_), "Renamed");
  EXPECT_TRUE(isRunning(*proxy_));
}

TEST_F(RefreshTest, AStartDuringAStopWaitsForTheOldRunAndALateRefreshChangesNothing) {
  StderrCapture log;
  start();
  // The next refresh probe is answered only after 250 ms; catch it midway.
  remote_.setPongDelay(250ms);
  // Waits until a refresh probe has gone out after the delay was set, so its answer is still up to
  // 250 ms away when Stop begins.
  int pings = remote_.seen().pings;
  ASSERT_TRUE(remote_.waitFor([&](const FakeBedrock::Seen& s) { return s.pings > pings; }));

  FakeBedrock second("MCPE;Second Server;766;1.21.50;0;5;9;;Creative");
  auto stopping = std::async(std::launch::async, [&] { proxy_->Stop(); });
  // running turns false before Stop returns, while Stop is still waiting for that refresh task.
  ASSERT_TRUE(eventually([&] { return !isRunning(*proxy_); }));
  // The Stop now waits for the refresh task, whose probe is still out.
  auto starting =
      std::async(std::launch::async, [&] { return proxy_->Start("127.0.0.1", second.port(), "", ""); });

  ASSERT_EQ(stopping.wait_for(2s), std::future_status::ready) << "the Stop waited on the new run";
  ASSERT_EQ(starting.wait_for(2s), std::future_status::ready);
  auto started = starting.get();
  ASSERT_TRUE(started) << started.error().text();
  auto text = log.text();
  // In the log, the new run's start line follows the old run's stopped line.
  EXPECT_LT(text.find("proxy stopped"), text.find("(LAN name \"Second Server\")")) << text;

  // The old run's late answer never lands in the new run.
  second.setSilent(true);  // and the new run's own refreshes keep what it has
  // 500 ms covers the old server's 250 ms answer and several refresh periods of the new run.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(serverMotd(*proxy_), "Second Server");
  EXPECT_EQ(serverPort(*proxy_), "127.0.0.1:" + std::to_string(second.port()));
}

}  // namespace
}  // namespace vellicord::relay
