/*
 * Checks the discovery packet helpers against datagrams assembled byte by byte: building pings,
 * parsing remote pongs, rewriting pongs for the LAN, recognising pings, cleaning MOTD text and
 * writing the JSON record. The helpers lay a pong out as id 0x1C, 8 time bytes, an 8-byte GUID,
 * raknetMagic, a 2-byte big-endian length and the description, so the header is 35 bytes. The
 * error texts and field lists expected here are the contract that parsePong and buildPong must
 * keep. buildPong is fed records produced by parsePong, so the two are exercised together.
 */
#include "discovery/packets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vellicord::discovery {
namespace {

constexpr uint64_t remoteGUID = 0xFEDCBA9876543210;  // top bit set: no sign slips

// Big-endian, with the first byte most significant. It reads at most 8 bytes, so for example the
// bytes 00 00 00 00 00 00 01 02 give 0x0102.
uint64_t readU64(std::string_view s) {
  uint64_t v = 0;
  for (char c : s.substr(0, 8)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The inverse of readU64: it fills from the last byte while shifting right, so u64(0x0102) is six
// zero bytes followed by 01 02.
std::string u64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

// A remote server's pong carrying `description`; `declared` overrides the
// length field, `tail` follows the description.
std::string remotePong(std::string_view description, size_t declared = std::string::npos,
                       std::string_view tail = "") {
  // npos stands for "use the real size". Only the low 16 bits of declared reach the datagram,
  // through the two bytes below.
  if (declared == std::string::npos) declared = description.size();
  std::string p;
  // The offsets that follow are: id at 0, the time filler at 1 to 8, GUID at 9 to 16, magic at 17
  // to 32, length at 33 to 34, and the description from 35.
  p += '\x1C';
  p += "TIMETIME";
  p += u64(remoteGUID);
  p += raknetMagic;
  p += static_cast<char>((declared >> 8) & 0xFF);
  p += static_cast<char>(declared & 0xFF);
  p += description;
  p += tail;
  return p;
}

// A console's ping with its own time bytes.
std::string consolePing(char id = 0x01) {
  // The layout is the id, time bytes at 1 to 8, magic at 9 to 24 and an 8-byte client GUID at 25
  // to 32. That totals 33 bytes, the same size buildPing produces.
  std::string p;
  p += id;
  p += "\x11\x22\x33\x44\x55\x66\x77\x88";
  p += raknetMagic;
  p += u64(0xABCDEF);
  return p;
}

// Reduces a parse result to "ok" or its error text, so each case is a plain string comparison.
std::string parseError(std::string_view datagram) {
  auto r = parsePong(datagram, "h", 1);
  return r ? "ok" : r.error().text();
}

// The description is whatever follows the fixed pong header.
std::string lanDescription(std::string_view pong) { return std::string(pong.substr(pongHeaderSize)); }

TEST(BuildPing, HasTheFixedLayoutAndAFreshGUIDEachTime) {
  auto ms = [] {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  };
  // The wall-clock time in milliseconds is read on both sides of the two builds, so the embedded
  // time field must fall between them.
  uint64_t before = ms();
  std::string a = buildPing();
  std::string b = buildPing();
  uint64_t after = ms();

  ASSERT_EQ(a.size(), 33u);
  ASSERT_EQ(b.size(), 33u);
  EXPECT_EQ(a[0], '\x01');
  uint64_t sent = readU64(a.substr(1));
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  EXPECT_EQ(a.substr(9, 16), raknetMagic);
  EXPECT_EQ(a.substr(0, 1), b.substr(0, 1));
  EXPECT_EQ(a.substr(9, 16), b.substr(9, 16));
  // Only bytes 25 onward must differ between the two pings. The two time fields may legitimately
  // be equal.
  EXPECT_NE(a.substr(25), b.substr(25));
  EXPECT_TRUE(isDiscoveryPing(a));
  EXPECT_NE(randomGUID(), randomGUID());
}

TEST(ParsePong, RefusesBadPongsWithTheFirstFailingCheck) {
  const std::string good = remotePong("MCPE;A;1;2;3;4");
  std::string wrongId = good;
  wrongId[0] = '\x1D';
  std::string wrongMagic = good;
  // Byte 32 is the last of the 16 magic bytes, which start at 17.
  wrongMagic[32] ^= 1;  // the magic's last byte
  std::string wrongMagicAndNoLength = remotePong("", 0);
  // Byte 17 is the first magic byte. With length 0 this pong would also fail the description
  // check, so getting badMagic proves the magic is checked first.
  wrongMagicAndNoLength[17] ^= 1;

  const std::string notPong = "remote did not return a Bedrock/RakNet pong";
  const std::string badMagic = "remote returned an invalid RakNet pong";
  const std::string badDescription = "remote pong contains an invalid server description";
  const std::string notBedrock = "remote replied, but it does not look like a Minecraft Bedrock server";
  struct Case {
    const char* what;
    std::string datagram;
    std::string error;
  } cases[] = {
      {"empty", "", notPong},
      {"34 bytes starting 0x1C", good.substr(0, 34), notPong},
      {"other id", wrongId, notPong},
      {"magic", wrongMagic, badMagic},
      {"magic checked before length", wrongMagicAndNoLength, badMagic},
      {"length 0", remotePong("", 0), badDescription},
      {"length 0 with bytes after", remotePong("", 0, "MCPE;A;1;2;3;4"), badDescription},
      {"length one past the end", remotePong("MCPE;A;1;2;3;4", 15), badDescription},
      {"five fields", remotePong("MCPE;A;1;2;3"), notBedrock},
      {"lower-case edition", remotePong("mcpe;A;1;2;3;4"), notBedrock},
      {"other edition", remotePong("MCEE;A;1;2;3;4"), notBedrock},
      {"edition with a blank", remotePong("MCPE ;A;1;2;3;4"), notBedrock},
      {"no separators", remotePong("MCPE"), notBedrock},
  };
  // Taken together, the cases fix this order. A 34-byte datagram, one short of the header, is
  // refused the same way as a wrong id. The magic is checked before the length. A declared length
  // of 0, or one that overruns the datagram, fails before the edition check. Five fields are too
  // few.
  for (const auto& c : cases) EXPECT_EQ(parseError(c.datagram), c.error) << c.what;
}

TEST(ParsePong, DecodesTheDescriptionIntoARemoteInfo) {
  // Bytes after the declared description are ignored. Host and port come from the arguments, not
  // from the datagram.
  auto info = parsePong(remotePong("MCPE;My SMP;766;1.21.50;3;10;123;Sub;Survival;1;19132;19133", std::string::npos,
                                   "ignored trailing bytes"),
                        "play.example.net", 19133);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Host, "play.example.net");
  EXPECT_EQ(info->Port, 19133);
  EXPECT_EQ(info->MOTD, "My SMP");
  EXPECT_EQ(info->Protocol, "766");
  EXPECT_EQ(info->Version, "1.21.50");
  EXPECT_EQ(info->Players, "3");
  EXPECT_EQ(info->MaxPlayers, "10");
  EXPECT_EQ(info->SubMOTD, "Sub");
  EXPECT_EQ(info->GameMode, "Survival");
  EXPECT_EQ(info->ServerGUID, remoteGUID);
  EXPECT_EQ(info->Fields.size(), 12u);
  EXPECT_EQ(info->Fields.back(), "19133");
}

// Every ';' splits, including empty and trailing ones. Fewer than twelve fields are padded with
// "", and extra fields are kept. Bytes such as NUL and 0xFF pass through, and "MCPE;;;;;", which
// has six fields, is accepted.
TEST(ParsePong, SplitsAtEverySeparatorAndPadsToTwelveFields) {
  struct Case {
    std::string description;
    std::vector<std::string> fields;
  } cases[] = {
      {"MCPE;A;1;2;3;4", {"MCPE", "A", "1", "2", "3", "4", "", "", "", "", "", ""}},
      {"MCPE;;;;;", {"MCPE", "", "", "", "", "", "", "", "", "", "", ""}},
      {"MCPE;A;1;2;3;4;5;6;7;8;9;10;", {"MCPE", "A", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", ""}},
      {"MCPE;A;1;2;3;4;5;6;7;8;9;10;x;\xff", {"MCPE", "A", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "x", "\xff"}},
      {std::string("MCPE; \0 ;1;2;3;4", 16), {"MCPE", std::string(" \0 ", 3), "1", "2", "3", "4", "", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    auto info = parsePong(remotePong(c.description), "h", 1);
    ASSERT_TRUE(info) << c.description;
    EXPECT_EQ(info->Fields, c.fields) << c.description;
    EXPECT_EQ(info->MOTD, info->Fields[1]);
    EXPECT_EQ(info->SubMOTD, info->Fields[7]);
    EXPECT_EQ(info->GameMode, info->Fields[8]);
  }
}

// Across the cases, buildPong works as follows. A name or subtitle that is blank after trimming
// keeps the remote's field 1 or 7. Field 10 is always 19132. Field 11 keeps the remote value and
// falls back to 19133 only when that value is blank. Fields 9 and those beyond 11 are copied as
// they are.
TEST(BuildPong, RewritesTheRemoteDescriptionForTheLAN) {
  struct Case {
    const char* what;
    std::string remote, lanName, lanSubtitle, lan;
  } cases[] = {
      {"blank name and subtitle keep the remote's", "MCPE;S;766;1.21.50;3;10;123;Sub;Survival", "", "",
       "MCPE;S;766;1.21.50;3;10;123;Sub;Survival;;19132;19133"},
      {"name and subtitle replace fields 1 and 7", "MCPE;S;766;1.21.50;3;10;123;Sub;Survival", "Home", "Night",
       "MCPE;Home;766;1.21.50;3;10;123;Night;Survival;;19132;19133"},
      {"white-space-only name is blank", "MCPE;S;1;2;3;4;5;Sub", " \t\u3000", "\r\n",
       "MCPE;S;1;2;3;4;5;Sub;;;19132;19133"},
      {"name is sanitized", "MCPE;S;1;2;3;4", " A;B\r\nC ", "", "MCPE;A,B  C;1;2;3;4;;;;;19132;19133"},
      {"remote ports: 10 always ours, 11 kept", "MCPE;S;1;2;3;4;5;6;7;8;25565;25566", "", "",
       "MCPE;S;1;2;3;4;5;6;7;8;19132;25566"},
      {"trailing separator carried", "MCPE;S;1;2;3;4;5;6;7;8;9;10;", "", "",
       "MCPE;S;1;2;3;4;5;6;7;8;19132;10;"},
      {"fields past 11 carried", "MCPE;S;1;2;3;4;5;6;7;8;9;;x;y", "N", "", "MCPE;N;1;2;3;4;5;6;7;8;19132;19133;x;y"},
  };
  const std::string ping = consolePing();
  for (const auto& c : cases) {
    std::string remote = remotePong(c.remote);
    auto info = parsePong(remote, "h", 1);
    ASSERT_TRUE(info) << c.what;
    // The copy lets the test show that buildPong leaves the record it is given unchanged.
    const RemoteInfo before = *info;
    auto pong = buildPong(ping, *info, c.lanName, c.lanSubtitle);
    ASSERT_TRUE(pong) << c.what << ": " << pong.error().text();
    EXPECT_EQ(lanDescription(*pong), c.lan) << c.what;
    EXPECT_EQ(info->Fields, before.Fields) << c.what << ": the shared record was changed";

    ASSERT_GE(pong->size(), pongHeaderSize);
    EXPECT_EQ((*pong)[0], '\x1C');
    // The time bytes must echo the console's ping, while the GUID at 9 to 16 comes from the remote
    // pong, not from the ping.
    EXPECT_EQ(pong->substr(1, 8), ping.substr(1, 8)) << "time bytes not copied";
    EXPECT_EQ(pong->substr(9, 8), remote.substr(9, 8)) << "server GUID not carried";
    EXPECT_EQ(pong->substr(17, 16), raknetMagic);
    // The big-endian length at bytes 33 and 34 must equal the description that follows. For
    // example, bytes 0x01 0x02 give 258.
    size_t declared = static_cast<unsigned char>((*pong)[33]) * 256u + static_cast<unsigned char>((*pong)[34]);
    EXPECT_EQ(declared, pong->size() - pongHeaderSize);
  }
}

TEST(BuildPong, PadsARecordWithFewerThanTwelveFields) {
  RemoteInfo info;
  info.Fields = {"MCPE", "S"};
  auto pong = buildPong(consolePing(), info, "", "Sub");
  ASSERT_TRUE(pong);
  // A two-field record is padded up to field 11 before the ports are written, so the subtitle
  // lands in field 7 and the rest stay empty.
  EXPECT_EQ(lanDescription(*pong), "MCPE;S;;;;;;Sub;;;19132;19133");
}

TEST(BuildPong, FailsOnShortPingsAndOversizedDescriptions) {
  RemoteInfo info = *parsePong(remotePong("MCPE;S;1;2;3;4"), "h", 1);
  EXPECT_EQ(buildPong(consolePing().substr(0, 8), info, "", "").error().text(), "short client ping");
  EXPECT_EQ(buildPong("", info, "", "").error().text(), "short client ping");
  // Nine bytes are the minimum, the id plus the 8 time bytes that get copied. The magic and GUID
  // of the ping are not needed.
  EXPECT_TRUE(buildPong(consolePing().substr(0, 9), info, "", "")) << "nine bytes hold the time field";

  // "MCPE;;;;;;;;;;19132;19133;" is 26 bytes; field 12 fills the rest.
  for (size_t description : {size_t{65535}, size_t{65536}}) {
    RemoteInfo big;
    big.Fields = std::vector<std::string>(12);
    big.Fields[0] = "MCPE";
    big.Fields.push_back(std::string(description - 26, 'x'));
    auto pong = buildPong(consolePing(), big, "", "");
    if (description <= 65535) {
      ASSERT_TRUE(pong) << pong.error().text();
      EXPECT_EQ(pong->size(), pongHeaderSize + description);
      EXPECT_EQ(pong->substr(33, 2), "\xFF\xFF");
    } else {
      ASSERT_FALSE(pong);
      EXPECT_EQ(pong.error().text(), "LAN server description is too long");
    }
  }
}

// A ping is accepted when it has at least 25 bytes, id 0x01 or 0x02, and the magic at bytes 9 to
// 24. The time bytes are ignored, and no client GUID is required.
TEST(IsDiscoveryPing, LooksOnlyAtTheIdAndTheMagic) {
  std::string ping = consolePing();
  std::string otherTime = ping;
  otherTime.replace(1, 8, 8, '\xFF');
  std::string wrongMagic = ping;
  // Byte 24 is the last byte of the magic in a ping.
  wrongMagic[24] ^= 1;
  struct Case {
    const char* what;
    std::string datagram;
    bool want;
  } cases[] = {
      {"empty", "", false},
      {"24 bytes", ping.substr(0, 24), false},
      {"25 bytes", ping.substr(0, 25), true},
      {"full ping", ping, true},
      {"open-connections ping", consolePing(0x02), true},
      {"any time bytes", otherTime, true},
      {"magic's last byte wrong", wrongMagic, false},
      {"id 0x00", consolePing(0x00), false},
      {"id 0x03", consolePing(0x03), false},
      {"id 0x1C", consolePing(0x1C), false},
      {"game datagram", "\x84\x00\x00\x00\x40\x00\x90", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDiscoveryPing(c.datagram), c.want) << c.what;
}

// Across the cases, sanitizeMOTD behaves as follows. ';' becomes ',' and each CR or LF becomes a
// space. Leading and trailing white space, Unicode included, is trimmed. The result is then cut to
// 80 bytes, counted in bytes, so a cut can split a UTF-8 character and a space exposed by the cut
// stays.
TEST(SanitizeMOTD, MakesUserTextFitOneField) {
  const std::string letters79(79, 'a');
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"plain", "My World", "My World"},
      {"empty", "", ""},
      {"separators and line breaks", "A;B\r\nC", "A,B  C"},
      {"line breaks at the ends are trimmed", "\r\n x; \n", "x,"},
      {"unicode white space trimmed", "\u00a0\u2003Caf\u00e9\u3000\u2029", "Caf\u00e9"},
      {"inner white space kept", "a \u3000 b", "a \u3000 b"},
      {"100 letters cut to 80", std::string(100, 'z'), std::string(80, 'z')},
      {"80 bytes kept", std::string(80, 'z'), std::string(80, 'z')},
      {"cut through a two-byte character", letters79 + "\u00e9", letters79 + "\xC3"},
      {"blank left by the cut stays", letters79 + " b", letters79 + " "},
      {"trim happens before the cut", "   " + std::string(80, 'k') + "   ", std::string(80, 'k')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeMOTD(c.in), c.out) << c.what;
}

TEST(RemoteInfoJson, WritesTheNineKeysInOrderAndKeepsTheRecordAlive) {
  auto info = std::make_shared<RemoteInfo>();
  info->Host = "play.example.net";
  info->Port = 19132;
  info->MOTD = "A <b> & \"c\"";
  info->SubMOTD = "Sub";
  info->Protocol = "766";
  info->Version = "1.21.50";
  info->Players = "3";
  info->MaxPlayers = "10";
  info->GameMode = "Survival";
  info->ServerGUID = 42;
  // Fields is filled only to show it never appears in the JSON.
  info->Fields = {"never", "written"};
  const std::string want =
      R"({"host":"play.example.net","port":19132,"motd":"A \u003cb\u003e \u0026 \"c\"","subMotd":"Sub",)"
      R"("protocol":"766","version":"1.21.50","players":"3","maxPlayers":"10","gameMode":"Survival"})";

  std::string out;
  JsonWriter w(out);
  writeJson(w, *info);
  EXPECT_EQ(out, want);

  JsonTable table;
  // info is moved into the table, so the record is rendered through the table's own shared pointer
  // after the local one is empty.
  table.set("server", remoteInfoJson(std::move(info)));
  EXPECT_EQ(toJson(table), R"({"server":)" + want + "}");
}

}  // namespace
}  // namespace vellicord::discovery
