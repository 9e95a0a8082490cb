/*
 * Turns a RemoteInfo into JSON: writeJson emits its nine public fields as one object, and
 * remoteInfoJson wraps that writer in a JsonValue record.
 */
#include "discovery/remote_info.h"

#include <utility>

namespace vellicord::discovery {

void writeJson(JsonWriter& w, const RemoteInfo& info) {
  w.beginObject();
  w.key("host").value(info.Host);
  w.key("port").value(info.Port);
  w.key("motd").value(info.MOTD);
  w.key("subMotd").value(info.SubMOTD);
  w.key("protocol").value(info.Protocol);
  w.key("version").value(info.Version);
  w.key("players").value(info.Players);
  w.key("maxPlayers").value(info.MaxPlayers);
  w.key("gameMode").value(info.GameMode);
  w.endObject();
}

JsonValue remoteInfoJson(std::shared_ptr<const RemoteInfo> info) {
  // The lambda owns the moved shared_ptr, so the RemoteInfo lives as long as the lambda that
  // writes it.
  return JsonValue(JsonValue::Record([info = std::move(info)](JsonWriter& w) { writeJson(w, *info); }));
}

}  // namespace vellicord::discovery
