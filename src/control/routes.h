// The control server's route table.
//
// Matching uses the path alone: "/api/status", "/api/probe", "/api/start" and
// "/api/stop" match exactly, every other path goes to the page route, which
// serves the page for "/" only and answers 404 otherwise. A path that is not
// in clean form (doubled slashes, "." or ".." segments) is first redirected
// with 301 to its cleaned form.
//
// Before any of that, a request from another site is refused with 403: the
// Host header must name the control server itself (127.0.0.1:PORT or
// localhost:PORT; HTTP/1.0 requests may omit it), and an Origin header, when
// present, must be the control origin. This keeps web pages the user visits
// from driving the relay through the browser.
#pragma once

#include <cstdint>
#include <functional>

#include "control/http.h"

namespace vellicord::control {

using Handler = std::function<Response(const Request&)>;

struct RouteTable {
  Handler page;    // "/" and every path no other entry matches
  Handler status;  // "/api/status"
  Handler probe;   // "/api/probe"
  Handler start;   // "/api/start"
  Handler stop;    // "/api/stop"
};

// Answers one request. Thread safe: the table is read only.
Response serveRequest(const RouteTable& routes, uint16_t controlPort, const Request& r);

// The page route's handler: the page for exactly "/", whatever the method,
// else the plain-text 404.
Response servePage(const Request& r);

}  // namespace vellicord::control
