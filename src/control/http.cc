#include "control/http.h"

#include <algorithm>

namespace vellicord::control {
namespace {

// Header names are case-insensitive; ASCII folding is all HTTP needs.
bool sameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

void Response::setHeader(std::string_view name, std::string value) {
  // Replace in place so the header keeps its first position, and drop any
  // further copies a handler may have added by hand.
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const auto& h) { return sameName(h.first, name); }),
                headers.end());
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

}  // namespace vellicord::control
