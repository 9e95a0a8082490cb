// Shared pieces of the relay tests: a Proxy with test timing, a fake remote
// server, readers of the status object, and a peer for reaching the Proxy's
// private state where no outside view shows it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "relay/proxy.h"
#include "support/fake_bedrock.h"
#include "util/json_writer.h"

namespace vellicord::relay {

using namespace std::chrono_literals;

class ProxyTestPeer {
 public:
  // The table's session for a loopback console port, or null.
  static std::shared_ptr<Session> session(Proxy& p, uint16_t consolePort) {
    std::scoped_lock lock(p.mu_);
    auto found = p.sessions_.find(console(consolePort));
    return found == p.sessions_.end() ? nullptr : found->second;
  }
  static Result<std::shared_ptr<Session>> getOrCreateSession(Proxy& p, uint16_t consolePort) {
    return p.getOrCreateSession(std::stop_token(), console(consolePort));
  }
  static int64_t tasks(Proxy& p) { return p.wg_.count(); }

  static net::Endpoint console(uint16_t port) { return net::Endpoint{htonl(INADDR_LOOPBACK), port}; }
};

// Fast enough for tests to wait on, slow enough that nothing ends by itself.
inline Timing testTiming() {
  Timing t;
  t.readDeadline = 100ms;
  t.probeLimit = 1s;
  return t;
}

inline int64_t sessionCount(Proxy& proxy) { return *proxy.Status().find("sessions")->asInt(); }

inline bool isRunning(Proxy& proxy) { return *proxy.Status().find("running")->asBool(); }

// Polls `ready` every few milliseconds; false after `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 2s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A Proxy started against one fake remote server. Every test program that
// uses it runs in a network namespace of its own, so 19132 is ours.
class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(Timing timing = testTiming()) : proxy_(std::make_unique<Proxy>(timing)) {}

  void start(std::string lanName = "", std::string lanSubtitle = "") {
    auto started = proxy_->Start("127.0.0.1", remote_.port(), std::move(lanName), std::move(lanSubtitle));
    ASSERT_TRUE(started) << started.error().text();
  }

  // Sends `bytes` from `console` and returns the relayed answer's bytes,
  // checking that it came from the LAN port.
  static std::string roundTrip(testing::Console& console, std::string_view bytes) {
    console.send(bytes);
    auto reply = console.receive();
    if (!reply) return "<no reply>";
    EXPECT_EQ(reply->fromPort, lanPort);
    return reply->bytes;
  }

  testing::FakeBedrock remote_;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace vellicord::relay
