/*
 * Writes timestamped lines to standard error and renders text as escaped, quoted strings for log
 * messages. logLine builds the whole line first and holds logMutex only around writeAll, so
 * formatting never blocks other threads.
 */
#include "util/log.h"

#include "util/text.h"

#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace vellicord {
namespace {

// Serialises whole lines; the write itself is one call, but a short write to a
// pipe would otherwise let another line slip into the middle.
std::mutex logMutex;

// Loops because write may accept only part of the data. EINTR retries, and any other error drops
// the rest of the line.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  ::localtime_r(&tv.tv_sec, &local);

  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds come from
  // tv_usec, zero-padded to six digits.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec, static_cast<long>(tv.tv_usec));
  line.append(message);
  // The timestamp prefix means line is never empty here, so back() is valid.
  if (line.back() != '\n') line.push_back('\n');

  std::scoped_lock lock(logMutex);
  writeAll(STDERR_FILENO, line);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    // An invalid byte is shown as \x and two hex digits, so 0xFF becomes \xff, and only that one
    // byte is consumed.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // DEL and the C0 controls that have no short escape become \x escapes, so 0x01 becomes
        // \x01.
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x2028 && cp <= 0x202E) ||
                   (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF) {
          // Invisible or layout-changing characters are shown as escapes.
          out += cp <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<unsigned>(cp))
                              : fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vellicord
