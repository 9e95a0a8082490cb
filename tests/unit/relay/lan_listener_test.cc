// What consoles see of a run: pongs to their discovery pings, and their game
// datagrams relayed to the remote server and back.
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace vellicord::relay {
namespace {

using testing::Console;
using testing::consolePing;
using testing::FakeBedrock;

// The pong a console must get for consolePing(): 0x1C, the ping's time bytes,
// the remote server's GUID, the magic, the description's length and bytes.
std::string expectedPong(std::string_view description) {
  // The description's length takes two bytes, high byte first: a 300-byte description gives 0x01
  // then 0x2C.
  std::string pong = "\x1C";
  pong.append("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  pong.append("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  pong.append("\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16);
  pong.push_back(static_cast<char>(description.size() >> 8));
  pong.push_back(static_cast<char>(description.size() & 0xFF));
  pong.append(description);
  return pong;
}

using LanListenerTest = RelayTest;

TEST_F(LanListenerTest, DiscoveryPingsGetOnePongFromTheLanPortAndGoNoFurther) {
  struct Case {
    std::string lanName, lanSubtitle, description;
  };
  // A blank or whitespace-only name or subtitle falls back to the server's own. A semicolon in the
  // name becomes a comma, and the subtitle's trailing CR LF is dropped.
  const std::vector<Case> cases = {
      {"", "", "MCPE;Fake Server;766;1.21.50;3;10;123;Fake Sub;Survival;;19132;19133"},
      {"  ", "\t", "MCPE;Fake Server;766;1.21.50;3;10;123;Fake Sub;Survival;;19132;19133"},
      {"Living;Room", "Kids\r\n", "MCPE;Living,Room;766;1.21.50;3;10;123;Kids;Survival;;19132;19133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lanName);
    start(c.lanName, c.lanSubtitle);
    // Read after start, so the probe that Start made is already counted and any later ping to the
    // remote would show.
    int probePings = remote_.seen().pings;
    Console console;
    // Two pings with different ids must each get a pong of their own.
    for (char id : {'\x01', '\x02'}) {
      console.send(consolePing(id));
      auto pong = console.receive();
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->fromPort, lanPort);
      EXPECT_EQ(pong->bytes, expectedPong(c.description));
    }
    EXPECT_FALSE(console.receive(200ms)) << "one pong per ping";
    // Pongs come from stored server data: no ping reaches the remote and no session is made.
    EXPECT_EQ(remote_.seen().pings, probePings);
    EXPECT_TRUE(remote_.seen().datagrams.empty());
    EXPECT_EQ(sessionCount(*proxy_), 0);
    // Stopped so that the next case's start is not refused as already running.
    proxy_->Stop();
  }
}

TEST_F(LanListenerTest, GameDatagramsReachTheRemoteUnchangedAndTheRepliesComeBackUnchanged) {
  start();
  // The ping's first 25 bytes with byte 20 changed. Like the 24-byte cut below, it must be relayed
  // as game traffic, not answered.
  std::string wrongMagic = consolePing('\x01').substr(0, 25);
  wrongMagic[20] = 'X';
  std::string big(1400, '\0');
  // Each byte is i * 7 truncated to a char, so any cut or shift shows up as a byte mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::vector<std::string> payloads = {
      "",
      std::string("\x05\x00\xFF", 3),
      consolePing('\x01').substr(0, 24),  // a ping cut short is game traffic
      wrongMagic,
      std::string(1, '\x01'),
      big,
  };
  Console console;
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.size());
    EXPECT_EQ(roundTrip(console, payload), payload);
    ASSERT_FALSE(remote_.seen().datagrams.empty());
    EXPECT_EQ(remote_.seen().datagrams.back().bytes, payload);
  }
  // All through one session: one source port at the remote server.
  auto seen = remote_.seen();
  ASSERT_EQ(seen.datagrams.size(), payloads.size());
  // Every datagram arrives from one source port that differs from the console's, so the relay
  // sends from a socket that belongs to the session.
  for (const auto& d : seen.datagrams) EXPECT_EQ(d.fromPort, seen.datagrams.front().fromPort);
  EXPECT_NE(seen.datagrams.front().fromPort, console.port());
  EXPECT_EQ(sessionCount(*proxy_), 1);
}

TEST_F(LanListenerTest, EachConsolePortGetsASessionOfItsOwn) {
  start();
  Console first, second;
  EXPECT_EQ(roundTrip(first, "\x05one"), "\x05one");
  EXPECT_EQ(roundTrip(second, "\x05two"), "\x05two");
  // The literal is split so the escape ends at \x05; otherwise the hex escape would swallow the a.
  EXPECT_EQ(roundTrip(first, "\x05" "again"), "\x05" "again");
  // The first console's reply must not reach the second console.
  EXPECT_FALSE(second.receive(100ms)) << "a reply went to the wrong console";

  auto seen = remote_.seen();
  ASSERT_EQ(seen.datagrams.size(), 3u);
  // Datagrams 0 and 2 share the first console's session port; datagram 1 used the second
  // console's.
  EXPECT_NE(seen.datagrams[0].fromPort, seen.datagrams[1].fromPort);
  EXPECT_EQ(seen.datagrams[0].fromPort, seen.datagrams[2].fromPort);
  EXPECT_EQ(sessionCount(*proxy_), 2);
}

}  // namespace
}  // namespace vellicord::relay
