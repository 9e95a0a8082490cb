#include "control/routes.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "control/envelope.h"
#include "util/log.h"
#include "util/text.h"
#include "web/page.h"

namespace vellicord::control {
namespace {

constexpr std::string_view forbiddenText = "forbidden: request from another site";

// A plain-text reply in the form browsers and tools expect from an error
// page: the text and a newline, and no content sniffing.
Response plainText(int status, std::string_view text) {
  Response w;
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = std::string(text) + "\n";
  return w;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The server listens on loopback only, yet any page open in the user's
// browser can still aim requests at it: a cross-site form or a text/plain
// fetch carries that page's Origin, and a DNS-rebinding name reaches us with
// a foreign Host. Only requests addressed to the control server by its own
// name, and sent from its own page when they come from a page at all, pass.
bool fromControlSite(const Request& r, uint16_t controlPort) {
  std::string port = std::to_string(controlPort);
  if (r.host) {
    std::string_view host = trimBlanks(*r.host);
    if (!equalFoldAscii(host, "127.0.0.1:" + port) && !equalFoldAscii(host, "localhost:" + port)) return false;
  } else if (r.version != 10) {
    return false;  // HTTP/1.1 requires Host; only HTTP/1.0 tools may omit it
  }
  if (r.origin) {
    std::string_view origin = trimBlanks(*r.origin);
    return equalFoldAscii(origin, "http://127.0.0.1:" + port) || equalFoldAscii(origin, "http://localhost:" + port);
  }
  return true;
}

// The rooted path without empty, "." and ".." segments; a trailing slash is
// kept, since "/api/status/" and "/api/status" are different paths here.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (!p.empty() && p.back() == '/') out += '/';
  return out;
}

// The path as it goes into a Location header: bytes outside the unreserved
// and path-safe sets percent-encoded with upper-case hex.
std::string escapePath(std::string_view p) {
  constexpr std::string_view keep = "-_.~$&+,/:;=@";
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : p) {
    auto b = static_cast<unsigned char>(c);
    bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

Response redirect(const Request& r, std::string_view cleaned) {
  std::string location = escapePath(cleaned);
  if (!r.query.empty()) location.append("?").append(r.query);
  Response w;
  w.status = 301;
  w.setHeader("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return w;
}

bool isApiPath(std::string_view path) {
  return path == "/api/status" || path == "/api/probe" || path == "/api/start" || path == "/api/stop";
}

// The API handler for an exact path, or null when the path is not an API
// path or its handler has not been installed (the page route answers then).
const Handler* apiHandler(const RouteTable& routes, std::string_view path) {
  const Handler* h = nullptr;
  if (path == "/api/status") {
    h = &routes.status;
  } else if (path == "/api/probe") {
    h = &routes.probe;
  } else if (path == "/api/start") {
    h = &routes.start;
  } else if (path == "/api/stop") {
    h = &routes.stop;
  }
  return h && *h ? h : nullptr;
}

Response route(const RouteTable& routes, uint16_t controlPort, const Request& r) {
  std::string cleaned = cleanPath(r.path);
  const Handler* api = apiHandler(routes, cleaned);
  if (!fromControlSite(r, controlPort)) {
    if (!api) return plainText(403, forbiddenText);
    Response w;
    jsonError(w, 403, forbiddenText);
    return w;
  }
  if (cleaned != r.path) return redirect(r, cleaned);
  if (api) return (*api)(r);
  return routes.page ? routes.page(r) : servePage(r);
}

// A handler failed in a way it did not foresee. The user gets a plain
// sentence; the details go to the log.
Response internalError(const Request& r, std::string_view what) {
  logf("internal error answering {} {}: {}", quoted(r.method), quoted(r.path), what);
  if (!isApiPath(r.path)) return plainText(500, "internal error");
  Response w;
  jsonError(w, 500, "internal error");
  return w;
}

}  // namespace

Response serveRequest(const RouteTable& routes, uint16_t controlPort, const Request& r) {
  try {
    Response w;
    try {
      w = route(routes, controlPort, r);
    } catch (const std::exception& e) {
      w = internalError(r, e.what());
    } catch (...) {
      w = internalError(r, "unknown exception");
    }
    // The rest of an oversized body was never read, so the connection
    // cannot carry another request.
    if (r.bodyTooLarge) {
      w.closeConnection = true;
      w.setHeader("Connection", "close");
    }
    return w;
  } catch (...) {
    // Out of memory while building the error reply itself: a bare 500
    // allocates nothing.
    Response w;
    w.status = 500;
    w.closeConnection = true;
    return w;
  }
}

Response servePage(const Request& r) {
  if (r.path != "/") return plainText(404, "404 page not found");
  Response w;
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.body = std::string(web::controlPage);
  return w;
}

}  // namespace vellicord::control
