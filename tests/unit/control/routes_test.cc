/*
 * Exercises serveRequest, which guards a request and then picks a slot of a RouteTable by path.
 * Each API slot holds a stub answering its own name in JSON, read back by routeName, while the
 * page slot is the real servePage. The cases show the order of decisions: a foreign Host or Origin
 * gives 403 on any path, an unclean path then gets a 301 to its cleaned form, exact /api/ names
 * reach their handler whatever the method, and / gets the page while other paths get a plain 404.
 * Thrown exceptions become 500, and a too-large body forces the connection closed.
 */
#include "control/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "control/envelope.h"
#include "control/request.h"
#include "web/page.h"

namespace vellicord::control {
namespace {

// The port the server is taken to listen on; Host and Origin must name it.
constexpr uint16_t port = 4567;

// A GET whose Host names the server itself, so it passes the site check unless a test changes it.
Request get(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.host = "127.0.0.1:4567";
  return r;
}

// Each API handler answers with its own name, so the tests see which one ran.
Handler named(std::string name) {
  return [name](const Request&) {
    Response w;
    JsonTable t;
    t.set("ok", true);
    t.set("route", name);
    jsonResponse(w, 200, t);
    return w;
  };
}

RouteTable table() {
  return RouteTable{servePage, named("status"), named("probe"), named("start"), named("stop")};
}

// Takes the text after "route":" up to the next quote; 9 is the length of that prefix. A body
// without it, such as a 404 or the page, gives an empty name.
std::string routeName(const Response& w) {
  auto at = w.body.find("\"route\":\"");
  return at == std::string::npos ? "" : w.body.substr(at + 9, w.body.find('"', at + 9) - at - 9);
}

void expectNotFound(const Response& w, const std::string& what) {
  EXPECT_EQ(w.status, 404) << what;
  EXPECT_EQ(w.body, "404 page not found\n") << what;
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(w.headers.size(), 2u) << what;  // no Cache-Control
}

void expectPage(const Response& w, const std::string& what) {
  EXPECT_EQ(w.status, 200) << what;
  EXPECT_EQ(w.body, web::controlPage) << what;
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8") << what;
  EXPECT_EQ(w.header("Cache-Control"), "no-store") << what;
}

TEST(ServeRequest, MatchesApiPathsExactlyAndSendsTheRestToThePage) {
  const RouteTable routes = table();
  for (std::string name : {"status", "probe", "start", "stop"}) {
    for (std::string method : {"GET", "POST", "DELETE"}) {  // the method takes no part in matching
      Request r = get("/api/" + name);
      r.method = method;
      EXPECT_EQ(routeName(serveRequest(routes, port, r)), name) << method << " " << name;
    }
  }
  // Matching is exact and case sensitive: a trailing slash, a bare prefix, a longer name or
  // capitals all fall to the 404.
  for (std::string path : {"/api/status/", "/api", "/favicon.ico", "/API/STATUS", "/api/statusx"}) {
    expectNotFound(serveRequest(routes, port, get(path)), path);
  }
  expectPage(serveRequest(routes, port, get("/", "x=1&y=2")), "page with a query");
  for (std::string method : {"HEAD", "POST", "PUT"}) {
    Request r = get("/");
    r.method = method;
    expectPage(serveRequest(routes, port, r), method + " /");
  }
}

// With the start slot empty, /api/start gets the same plain 404 as an unknown path.
TEST(ServeRequest, ApiPathWithoutHandlerFallsToThePage) {
  RouteTable routes = table();
  routes.start = nullptr;
  expectNotFound(serveRequest(routes, port, get("/api/start")), "missing handler");
}

// Paths are cleaned by segment: repeated slashes collapse, . is dropped and .. removes the segment
// before it without climbing above the root, and the query is appended unchanged. Location
// percent-encodes characters outside the path set, as the space, é and ? show.
TEST(ServeRequest, RedirectsUncleanPathsKeepingTheQuery) {
  struct Case {
    std::string method, path, query;
    std::string location;
  } cases[] = {
      {"GET", "/api//status", "", "/api/status"},
      {"GET", "//api/status", "", "/api/status"},
      {"GET", "/./", "", "/"},
      {"GET", "/.", "", "/"},
      {"GET", "/a/../api/stop", "", "/api/stop"},
      {"GET", "/../../api/stop", "", "/api/stop"},
      {"GET", "/api/status/.", "", "/api/status"},
      {"GET", "/api//status/", "", "/api/status/"},  // a trailing slash stays
      {"GET", "/api//status", "a=1&b=<x>", "/api/status?a=1&b=<x>"},
      {"GET", "/a b//c\xC3\xA9?", "", "/a%20b/c%C3%A9%3F"},
      {"HEAD", "/api//status", "", "/api/status"},
      {"POST", "/api//start", "q", "/api/start?q"},
  };
  for (const auto& c : cases) {
    Request r = get(c.path, c.query);
    r.method = c.method;
    Response w = serveRequest(table(), port, r);
    std::string what = c.method + " " + c.path;
    EXPECT_EQ(w.status, 301) << what;
    EXPECT_EQ(w.header("Location"), c.location) << what;
    // A POST redirect carries no body or content type; GET and HEAD get a small HTML link.
    if (c.method == "POST") {
      EXPECT_EQ(w.body, "") << what;
      EXPECT_EQ(w.header("Content-Type"), "") << what;
    } else {
      EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8") << what;
    }
  }
  // Inside the href the query is HTML-escaped, & becoming &amp; and < > becoming &lt; &gt;, while
  // Location keeps it raw.
  Response w = serveRequest(table(), port, get("/api//status", "a=1&b=<x>"));
  EXPECT_EQ(w.body, "<a href=\"/api/status?a=1&amp;b=&lt;x&gt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(serveRequest(table(), port, get("/api//status")).body,
            "<a href=\"/api/status\">Moved Permanently</a>.\n\n");
}

TEST(ServeRequest, RefusesRequestsFromOtherSites) {
  struct Case {
    std::string name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int version;
    bool allowed;
  } cases[] = {
      {"own address", "127.0.0.1:4567", std::nullopt, 11, true},
      {"localhost", "localhost:4567", std::nullopt, 11, true},
      {"localhost in capitals", "LocalHost:4567", std::nullopt, 11, true},
      {"own page", "127.0.0.1:4567", "http://127.0.0.1:4567", 11, true},
      {"own page by name", "localhost:4567", "http://localhost:4567", 11, true},
      {"own page, other name of it", "127.0.0.1:4567", "http://localhost:4567", 11, true},
      {"HTTP/1.0 without Host", std::nullopt, std::nullopt, 10, true},
      {"HTTP/1.1 without Host", std::nullopt, std::nullopt, 11, false},
      {"HTTP/1.0 with foreign Host", "evil.example", std::nullopt, 10, false},
      {"HTTP/1.0 with foreign Origin", std::nullopt, "https://evil.example", 10, false},
      {"foreign Host", "evil.example", std::nullopt, 11, false},
      {"DNS rebinding", "evil.example:4567", std::nullopt, 11, false},
      {"wrong port", "127.0.0.1:4568", std::nullopt, 11, false},
      {"no port", "127.0.0.1", std::nullopt, 11, false},
      {"empty Host", "", std::nullopt, 11, false},
      {"foreign Origin", "127.0.0.1:4567", "https://evil.example", 11, false},
      {"Origin null", "127.0.0.1:4567", "null", 11, false},
      {"empty Origin", "127.0.0.1:4567", "", 11, false},
      {"Origin over https", "127.0.0.1:4567", "https://127.0.0.1:4567", 11, false},
      {"Origin of another port", "127.0.0.1:4567", "http://127.0.0.1:80", 11, false},
      {"Origin with a path", "127.0.0.1:4567", "http://127.0.0.1:4567/", 11, false},
  };
  for (const auto& c : cases) {
    // Each case runs on an API path, the page, a path needing a redirect and an unknown one, so
    // the refusal comes before routing, redirecting and the 404.
    for (std::string path : {"/api/start", "/", "/api//start", "/nope"}) {
      Request r = get(path);
      r.method = "POST";
      r.host = c.host;
      r.origin = c.origin;
      r.version = c.version;
      Response w = serveRequest(table(), port, r);
      std::string what = c.name + " " + path;
      if (c.allowed) {
        EXPECT_NE(w.status, 403) << what;
        continue;
      }
      EXPECT_EQ(w.status, 403) << what;
      if (path.starts_with("/api/")) {
        EXPECT_EQ(w.body, "{\"error\":\"forbidden: request from another site\",\"ok\":false}\n") << what;
        EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8") << what;
      } else {
        EXPECT_EQ(w.body, "forbidden: request from another site\n") << what;
        EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8") << what;
        EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << what;
      }
    }
  }
}

// A std::exception and a thrown int both become 500 without the exception's text; the body is JSON
// for the API and plain text for the page.
TEST(ServeRequest, TurnsHandlerExceptionsIntoPlain500) {
  RouteTable routes = table();
  routes.probe = [](const Request&) -> Response { throw std::runtime_error("boom"); };
  routes.page = [](const Request&) -> Response { throw 42; };
  Response w = serveRequest(routes, port, get("/api/probe"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal error\",\"ok\":false}\n");
  w = serveRequest(routes, port, get("/"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "internal error\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServeRequest, ClosesTheConnectionWhenTheBodyWasTooLarge) {
  RouteTable routes = table();
  // The body below is a complete 21-byte object padded with blanks to exactly bodyLimit; with
  // tooLarge set, decodeJSON refuses it with the one-object text.
  routes.probe = [](const Request& r) {
    Response w;
    std::string host;
    int64_t p = 0;
    if (!requireMethod(w, r, "POST") || !decodeJSON(w, r, {{"host", &host}, {"port", &p}})) return w;
    jsonError(w, 400, "unreachable");
    return w;
  };
  Request r = get("/api/probe");
  r.method = "POST";
  r.body = R"({"host":"a","port":1})" + std::string(bodyLimit - 21, ' ');
  r.bodyTooLarge = true;
  Response w = serveRequest(routes, port, r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"request must contain one JSON object\",\"ok\":false}\n");
  EXPECT_TRUE(w.closeConnection);
  EXPECT_EQ(w.header("Connection"), "close");

  // Every route, the page and a redirect included, closes the connection when the flag is set.
  for (std::string path : {"/api/status", "/", "/api//probe"}) {
    Request other = get(path);
    other.bodyTooLarge = true;
    Response o = serveRequest(routes, port, other);
    EXPECT_TRUE(o.closeConnection) << path;
    EXPECT_EQ(o.header("Connection"), "close") << path;
  }
  EXPECT_FALSE(serveRequest(routes, port, get("/")).closeConnection);
}

}  // namespace
}  // namespace vellicord::control
