#include "control/envelope.h"

#include <string>

namespace vellicord::control {

void jsonResponse(Response& w, int status, const JsonTable& value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.status = status;
  w.body = toJson(value);
  w.body += '\n';
}

void jsonError(Response& w, int status, std::string_view text) {
  JsonTable envelope;
  envelope.set("ok", false);
  envelope.set("error", std::string(text));
  jsonResponse(w, status, envelope);
}

bool requireMethod(Response& w, const Request& r, std::string_view method) {
  // Exact comparison: "get" or "HEAD" are not "GET". No Allow header, and the
  // body stays unread.
  if (r.method == method) return true;
  jsonError(w, 405, std::string(method) + " required");
  return false;
}

}  // namespace vellicord::control
