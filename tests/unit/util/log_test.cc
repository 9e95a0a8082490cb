/*
 * Sends standard error through a pipe to check what logLine and logf write. Each line must start
 * with a 27-character local timestamp and end with exactly one newline, and a line must stay whole
 * when many threads log at once. hasTimestamp checks the prefix digit by digit.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace vellicord {
namespace {

// Runs `body` with standard error sent to a pipe and returns what it wrote.
// True when `line` starts with "YYYY/MM/DD HH:MM:SS.uuuuuu ".
bool hasTimestamp(std::string_view line) {
  // Each d must be a digit and every other character must match exactly; the shape is 27
  // characters long, which is why the tests cut each line at offset 27.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

template <class F>
std::string captureStderr(F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  // The reader drains the pipe while the body runs, so a body that writes more than the pipe holds
  // does not block.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Restoring stderr above dropped the last write end of the pipe, so read returns 0 and this join
  // finishes; joining before the restore would hang.
  reader.join();
  ::close(fds[0]);
  return out;
}

TEST(Log, LineHasLocalDateTimeWithMicrosecondsAndOneNewline) {
  std::string out = captureStderr([] {
    logLine("proxy stopped");
    logLine("already ends\n");
    logf("session error for {}: {}", "1.2.3.4:5", "boom");
  });
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(hasTimestamp(l)) << l;
  EXPECT_EQ(lines[0].substr(27), "proxy stopped");
  EXPECT_EQ(lines[1].substr(27), "already ends");
  EXPECT_EQ(lines[2].substr(27), "session error for 1.2.3.4:5: boom");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  constexpr int threads = 8, perThread = 200;
  std::string payload(300, 'x');
  std::string out = captureStderr([&] {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) logf("{} {}", t, payload);
      });
    }
  });
  int count = 0;
  for (size_t at = 0; at < out.size(); ++count) {
    size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string l = out.substr(at, nl - at);
    // Each line is the timestamp, a one-digit thread number and a space, then the 300-byte
    // payload.
    ASSERT_EQ(l.size(), 27 + 2 + payload.size()) << l;
    ASSERT_EQ(l.substr(29), payload);
    at = nl + 1;
  }
  EXPECT_EQ(count, threads * perThread);
}

}  // namespace
}  // namespace vellicord
