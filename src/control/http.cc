#include "control/http.h"

#include <algorithm>

#include "util/text.h"

namespace vellicord::control {

// Header names are case-insensitive; ASCII folding is all HTTP needs.
void Response::setHeader(std::string_view name, std::string value) {
  // Replace in place so the header keeps its first position, and drop any
  // further copies a handler may have added by hand.
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFoldAscii(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const auto& h) { return equalFoldAscii(h.first, name); }),
                headers.end());
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

}  // namespace vellicord::control
