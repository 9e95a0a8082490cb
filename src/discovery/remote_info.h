// RemoteInfo: what one remote Bedrock server said about itself in its
// unconnected pong, decoded by parsePong (discovery/packets.h).
//
// A RemoteInfo is never changed once made. Share it between threads as a
// std::shared_ptr<const RemoteInfo>; a newer advertisement replaces the whole
// record, never a field of it.
//
// Invariants: Fields has at least 12 entries, and MOTD, Protocol, Version,
// Players, MaxPlayers, SubMOTD and GameMode equal Fields[1], [2], [3], [4],
// [5], [7] and [8].
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/json_writer.h"

namespace vellicord::discovery {

struct RemoteInfo {
  std::string Host;     // the host the probe was given, unchanged
  int64_t Port = 0;     // the port the probe was given
  std::string MOTD;     // description field 1: the entry's first line
  std::string SubMOTD;  // field 7: the entry's second line
  std::string Protocol;    // field 2
  std::string Version;     // field 3
  std::string Players;     // field 4, digits as the server sent them
  std::string MaxPlayers;  // field 5, digits as the server sent them
  std::string GameMode;    // field 8
  uint64_t ServerGUID = 0;          // pong bytes 9..16; never in JSON
  std::vector<std::string> Fields;  // every description field; never in JSON
};

// Writes the JSON form: one object with exactly host, port, motd, subMotd,
// protocol, version, players, maxPlayers, gameMode in that order; port is a
// number, the other eight are strings.
void writeJson(JsonWriter& w, const RemoteInfo& info);

// The JSON form as a JsonTable value. The returned record holds `info` alive,
// so a status object can embed the shared record without copying it.
JsonValue remoteInfoJson(std::shared_ptr<const RemoteInfo> info);

}  // namespace vellicord::discovery
