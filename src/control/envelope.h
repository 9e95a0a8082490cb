// The JSON reply of every API route: one object with "ok" and either "error"
// or the route's result members, keys in ascending order.
#pragma once

#include <string_view>

#include "control/http.h"
#include "util/json_writer.h"

namespace vellicord::control {

// Sets "Content-Type: application/json; charset=utf-8" and
// "Cache-Control: no-store" (replacing earlier values), the status, and the
// body: `value` as one compact JSON text and a newline.
void jsonResponse(Response& w, int status, const JsonTable& value);

// The failure envelope {"error":text,"ok":false} with `status`.
void jsonError(Response& w, int status, std::string_view text);

// The method guard: true when the method is exactly `method`; otherwise
// answers 405 with "<method> required" and returns false.
bool requireMethod(Response& w, const Request& r, std::string_view method);

}  // namespace vellicord::control
