// Reading request bodies and checking targets, shared by the API routes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control/http.h"
#include "util/error.h"

namespace vellicord::control {

// One member of a record that decodeJSON fills: the JSON key and where its
// value goes. Integer members take JSON numbers that fit int64 without a
// fraction or exponent; text members take JSON strings; null leaves a member
// as it is.
struct JsonMember {
  std::string_view key;
  std::variant<std::string*, int64_t*> target;
};

// Decodes the request body, which must hold exactly one JSON object (or the
// literal null), into the members listed. Keys match without regard to letter
// case, an exact match preferred; a key that matches no member is refused;
// when a key repeats the last value wins. Bytes in strings that are not UTF-8
// become U+FFFD; \u escapes of lone surrogates are refused. Returns true on
// success; otherwise the 400 reply ("invalid request: ..." or "request must
// contain one JSON object") has been written into `w`, no member has been
// changed, and the handler must return. Any thread; safe on any bytes.
bool decodeJSON(Response& w, const Request& r, std::initializer_list<JsonMember> members);

// The target check shown to the user; the host is trimmed for the check only.
std::optional<Error> validateTarget(std::string_view host, int64_t port);

}  // namespace vellicord::control
