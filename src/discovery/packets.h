// The RakNet offline messages with which Minecraft Bedrock consoles find LAN
// games, and the Bedrock server description that a pong carries.
//
// Every function here is pure apart from randomGUID and buildPing, which read
// the random source and the wall clock; all may run on any thread at once.
// Bytes travel in std::string / std::string_view. Every result owns its
// memory, so a caller may reuse its receive buffer at once. All multi-byte
// integers on the wire are big-endian.
//
// Unconnected ping (id 0x01; 0x02 "open connections" is accepted too), 33 bytes:
//
//   offset size  content
//        0    1  id 0x01
//        1    8  send time, whole milliseconds since the Unix epoch, int64
//        9   16  raknetMagic
//       25    8  sender GUID, uint64
//
// A console's ping is read only up to offset 25: its GUID is never looked at.
//
// Unconnected pong (id 0x1C), 35 + L bytes:
//
//   offset size  content
//        0    1  id 0x1C
//        1    8  time field of the ping answered, copied byte for byte
//        9    8  server GUID, uint64
//       17   16  raknetMagic
//       33    2  L, description length in bytes, uint16
//       35    L  server description, raw bytes, no terminator
//
// Bytes after 35 + L in a received pong are ignored.
//
// Server description: text fields joined by ';', no escaping. k separators
// give k + 1 fields, empty ones included. Field indexes:
//
//    0 "MCPE"            5 maximum players   10 IPv4 port
//    1 LAN name (MOTD)   6 server id         11 IPv6 port
//    2 protocol          7 subtitle          12+ whatever the server sends
//    3 game version      8 game mode name
//    4 players online    9 game mode number
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/remote_info.h"
#include "util/error.h"

namespace vellicord::discovery {

// RakNet's offline-message marker, compared and copied whole.
inline constexpr std::string_view raknetMagic{
    "\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16};

inline constexpr char idUnconnectedPing = 0x01;
inline constexpr char idUnconnectedPingOpenConnections = 0x02;
inline constexpr char idUnconnectedPong = 0x1C;

inline constexpr size_t pingSize = 33;
inline constexpr size_t pongHeaderSize = 35;

// 8 bytes from the OS's strong random source (getrandom) read big-endian;
// should that fail, the wall clock in nanoseconds. Never fails.
uint64_t randomGUID();

// A new 33-byte unconnected ping with the current time and a fresh GUID.
std::string buildPing();

// Checks a remote server's pong and decodes it. Fails, in this order of
// checks, with "remote did not return a Bedrock/RakNet pong",
// "remote returned an invalid RakNet pong", "remote pong contains an invalid
// server description" or "remote replied, but it does not look like a
// Minecraft Bedrock server". Fields is padded with empty fields up to 12.
Result<RemoteInfo> parsePong(std::string_view datagram, std::string host, int64_t port);

// True exactly for a console's discovery ping: at least 25 bytes, id 0x01 or
// 0x02, raknetMagic at offset 9. Anything else is game traffic.
bool isDiscoveryPing(std::string_view datagram);

// The LAN answer to `ping`: info's description with field 1 set to the LAN
// name and field 7 to the LAN subtitle (each only when not blank, passed
// through sanitizeMOTD), field 10 "19132" and field 11 "19133" when empty.
// The pong carries the ping's time bytes and info's ServerGUID. Fails with
// "short client ping" (ping under 9 bytes) or "LAN server description is too
// long" (over 65,535 bytes). One allocation: the result.
Result<std::string> buildPong(std::string_view ping, const RemoteInfo& info, std::string_view lanName,
                              std::string_view lanSubtitle);

// A user's LAN name or subtitle made fit for one description field: ';'
// becomes ',', CR and LF become spaces, Unicode white space is trimmed at
// both ends, and the result is cut to its first 80 bytes (through a
// multi-byte character if need be; a blank left at the cut is kept).
std::string sanitizeMOTD(std::string_view text);

}  // namespace vellicord::discovery
