// The process-wide log: one line per call on standard error, each line
// "YYYY/MM/DD HH:MM:SS.uuuuuu <message>\n" in local time. A line is written
// with a single write(2) under a mutex, so lines of concurrent threads never
// interleave. Any thread may call these.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace vellicord {

// Writes one log line; a trailing newline is added when the message lacks one.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a text the way the log shows quoted values: between double quotes,
// with a backslash before '"' and '\', escapes for control characters and
// invalid UTF-8, and printable characters beyond ASCII kept as they are.
std::string quoted(std::string_view text);

}  // namespace vellicord
