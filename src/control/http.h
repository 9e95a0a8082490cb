// The request and reply that a route handler sees. Handlers are plain
// functions from Request to Response: they do no I/O of their own on the
// connection, so they can be tested without sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellicord::control {

// The most request-body bytes a handler ever sees.
inline constexpr size_t bodyLimit = 65536;

struct Request {
  std::string method;  // as sent, letter case kept ("GET", "POST", ...)
  std::string path;    // the target's path, percent-escapes decoded, without the query
  std::string query;   // the raw query after '?', empty when none
  int version = 11;    // HTTP version: 10 or 11
  std::optional<std::string> host;    // the Host header, when sent
  std::optional<std::string> origin;  // the Origin header, when sent
  std::string body;    // the first bodyLimit bytes of the body at most
  bool bodyTooLarge = false;  // the client sent more than bodyLimit bytes
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closeConnection = false;  // close after this reply ("Connection: close")

  // Sets a header, replacing any earlier value of the same name.
  void setHeader(std::string_view name, std::string value);
  // The header's value, or an empty view when it is not set.
  std::string_view header(std::string_view name) const;
};

}  // namespace vellicord::control
