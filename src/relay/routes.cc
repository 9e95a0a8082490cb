#include "relay/routes.h"

#include <cstdint>
#include <string>

#include "control/envelope.h"
#include "control/request.h"
#include "util/text.h"

namespace vellicord::relay {
namespace {

// The body of POST /api/start; an absent key leaves its member empty or zero.
struct startRequest {
  std::string Host;
  int64_t Port = 0;
  std::string MOTD;
  std::string SubMOTD;
};

control::Response statusReply(Proxy& proxy, JsonTable body) {
  body.set("ok", true);
  body.set("status", proxy.Status());
  control::Response w;
  control::jsonResponse(w, 200, body);
  return w;
}

}  // namespace

control::Response handleStatus(const control::Request& r, Proxy& proxy) {
  control::Response w;
  if (!control::requireMethod(w, r, "GET")) return w;
  return statusReply(proxy, JsonTable());
}

control::Response handleStart(const control::Request& r, Proxy& proxy) {
  control::Response w;
  if (!control::requireMethod(w, r, "POST")) return w;
  startRequest req;
  if (!control::decodeJSON(w, r, {{"host", &req.Host}, {"port", &req.Port}, {"motd", &req.MOTD},
                                  {"subMotd", &req.SubMOTD}})) {
    return w;
  }
  req.Host = std::string(trimSpace(req.Host));
  if (auto refused = control::validateTarget(req.Host, req.Port)) {
    control::jsonError(w, 400, refused->text());
    return w;
  }
  auto info = proxy.Start(req.Host, req.Port, req.MOTD, req.SubMOTD);
  if (!info) {
    control::jsonError(w, 400, info.error().text());
    return w;
  }
  // "status" is taken anew after Start: a Stop in between shows in it.
  JsonTable body;
  body.set("server", discovery::remoteInfoJson(*info));
  return statusReply(proxy, std::move(body));
}

control::Response handleStop(const control::Request& r, Proxy& proxy) {
  control::Response w;
  if (!control::requireMethod(w, r, "POST")) return w;
  proxy.Stop();  // the body is never read
  return statusReply(proxy, JsonTable());
}

}  // namespace vellicord::relay
