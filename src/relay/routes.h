// The relay's three API routes. Each is a plain function of the request and
// the one Proxy; it does no I/O on the connection itself. Any thread, any
// number at once: they meet only inside the Proxy.
#pragma once

#include "control/http.h"
#include "relay/proxy.h"

namespace vellicord::relay {

// GET /api/status: 200 with "status", the status object.
control::Response handleStatus(const control::Request& r, Proxy& proxy);

// POST /api/start with {"host", "port", "motd", "subMotd"}: 200 with "server"
// (the probed advertisement) and "status"; 400 with the reason when the body,
// the target or the start is refused.
control::Response handleStart(const control::Request& r, Proxy& proxy);

// POST /api/stop, any body or none: stops the run and answers 200 with
// "status" once every task of the run has ended.
control::Response handleStop(const control::Request& r, Proxy& proxy);

}  // namespace vellicord::relay
