// The control server with handlers of the test's own and a short header
// limit: what the handler sees, concurrency, deadlines and shutdown.
#include "control/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vellicord::control {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking loopback TCP client; reads give up after `readLimit`.
class Client {
 public:
  // The connect result is kept rather than asserted, so a test can tell a refused connection from
  // an accepted one (see the late client after shutdown). The receive timeout is split into
  // seconds and microseconds: 3000ms gives 3 s and 0 µs, and 300ms gives 0 s and 300000 µs.
  explicit Client(uint16_t port, std::chrono::milliseconds readLimit = 3000ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{.tv_sec = readLimit.count() / 1000, .tv_usec = (readLimit.count() % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The descriptor is closed even when connect failed, because the socket itself was still
  // created.
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // ASSERT_EQ inside a void member returns only from send, not from the calling test. A partial
  // send counts as a failure. MSG_NOSIGNAL makes a write to a closed peer return -1 instead of
  // raising SIGPIPE.
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

  // Everything until the server closes: "" when it closed without a word,
  // "TIMEOUT" appended when it did not close in time.
  std::string readToClose() {
    std::string out;
    char buf[4096];
    for (;;) {
      // recv returns 0 on an orderly close and a negative value on error. Only the SO_RCVTIMEO
      // expiry (EAGAIN or EWOULDBLOCK) adds the marker. Any other error, such as a reset, returns
      // what was read so far, with no marker.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, size_t(n));
      } else {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "TIMEOUT";
        return out;
      }
    }
  }

  // One reply: the header and Content-Length bytes of body.
  std::string readReply() {
    std::string out;
    char c;
    // Reading one byte at a time stops exactly at the blank line. No body bytes are taken here,
    // and no bytes of a following reply.
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return out + "<EOF>";
      out.push_back(c);
    }
    size_t at = out.find("Content-Length: ");
    // The header name is matched with this exact spelling and one space, and 16 is the length of
    // "Content-Length: ". stoul stops at the CR, so "Content-Length: 12\r\n" gives 12. With no
    // such header the body is taken as empty.
    size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    std::string body(length, '\0');
    for (size_t got = 0; got < length;) {
      ssize_t n = ::recv(fd_, body.data() + got, length - got, 0);
      // A short body returns what arrived plus "<EOF>", so the test's comparison fails visibly
      // instead of hanging.
      if (n <= 0) return out + body.substr(0, got) + "<EOF>";
      got += size_t(n);
    }
    return out + body;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Returns the text up to the first CRLF, or the whole reply when there is none, such as an empty
// read.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class ServerTest : public ::testing::Test {
 protected:
  // Starts a server with `handler` and the given header limit.
  void start(Server::Handler handler, std::chrono::milliseconds headerLimit = 5000ms) {
    // If this assertion fails it returns from start only, so server_ stays null and TearDown skips
    // shutdown.
    auto listener = Listener::open();
    ASSERT_TRUE(listener) << listener.error().text();
    server_ = std::make_unique<Server>(std::move(*listener), std::move(handler), headerLimit);
    // serve blocks on its own thread until shutdown. Its result is kept in served_ so TearDown can
    // check it after the join.
    serveTask_ = std::thread([this] { served_ = server_->serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    // Shutdown has to come before join, because serve only returns once the server is shut down. A
    // test that already shut the server down calls shutdown again here, and that call is still
    // expected to report success.
    EXPECT_TRUE(server_->shutdown(5s));
    serveTask_.join();
    EXPECT_TRUE(served_) << served_.error().text();
  }

  uint16_t port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
  std::thread serveTask_;
  Result<void> served_;
};

// Packs everything the handler saw into one '|'-separated body, so a test compares a single
// string. A missing Host or Origin shows as "-", the version is numeric (11 for HTTP/1.1), and a
// trailing "+" marks bodyTooLarge.
Response echo(const Request& r) {
  Response w;
  w.setHeader("Content-Type", "text/plain");
  w.body = r.method + "|" + r.path + "|" + r.query + "|" + std::to_string(r.version) + "|" +
           r.host.value_or("-") + "|" + r.origin.value_or("-") + "|" + std::to_string(r.body.size()) +
           (r.bodyTooLarge ? "+" : "");
  return w;
}

TEST_F(ServerTest, HandlerSeesTheRequestAsSent) {
  start(echo);
  struct Case {
    std::string request, body;
  };
  // The expected bodies require the following. The method keeps its case. Path escapes are
  // decoded, including %2F to "/". The query stays encoded. HTTP/1.0 yields 10. For an
  // absolute-form target, the host comes from the URI rather than the Host header.
  std::vector<Case> cases = {
      {"get /a%20b/%2F?x=%20&y HTTP/1.1\r\nHost: h:1\r\nOrigin: http://o\r\n\r\n", "get|/a b//|x=%20&y|11|h:1|http://o|0"},
      {"POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "POST|/p||10|-|-|3"},
      {"GET http://127.0.0.1:9/abs?q HTTP/1.1\r\nHost: other\r\n\r\n", "GET|/abs|q|11|127.0.0.1:9|-|0"},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send(c.request);
    std::string reply = client.readReply();
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body) << c.request;
  }
}

TEST_F(ServerTest, ThrowingHandlerGets500AndTheServerCarriesOn) {
  start([](const Request& r) -> Response {
    if (r.path == "/throw") throw std::runtime_error("boom");
    return echo(r);
  });
  Client bad(port());
  bad.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  // The 500 reply is read with readToClose, so the server must also close that connection after
  // answering.
  EXPECT_EQ(statusLine(bad.readToClose()), "HTTP/1.1 500 Internal Server Error");
  Client good(port());
  good.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(good.readReply()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, BlockingHandlersRunConcurrently) {
  // Each handler waits until all three are inside: serialised handlers
  // would never get there.
  std::latch allInside(3);
  // Each handler counts down and then polls try_wait for up to 2 s. Polling instead of wait means
  // a server that runs handlers one at a time gets "alone" back and the test fails rather than
  // hangs.
  start([&](const Request& r) {
    allInside.count_down();
    bool met = allInside.try_wait();
    for (auto until = Clock::now() + 2s; !met && Clock::now() < until; met = allInside.try_wait())
      std::this_thread::sleep_for(5ms);
    Response w;
    w.body = met ? "met" : "alone";
    (void)r;
    return w;
  });
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 3; ++i) {
    // Each client runs on its own thread, so all three requests are in flight together.
    replies.push_back(std::async(std::launch::async, [this] {
      Client c(port());
      c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      std::string reply = c.readReply();
      return reply.substr(reply.find("\r\n\r\n") + 4);
    }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get(), "met");
}

TEST_F(ServerTest, HeaderDeadlineCountsFromTheFirstByteOfEachRequest) {
  // With a 300ms header limit, the 600ms idle gap is twice the limit. The expected close between
  // 250ms and 1500ms after the partial request shows the clock starts at that request's first
  // byte, not at the end of the previous reply.
  start(echo, 300ms);
  Client c(port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(c.readReply()), "HTTP/1.1 200 OK");
  // Idle for longer than the limit: a kept-alive connection may wait.
  std::this_thread::sleep_for(600ms);
  c.send("GET / HTTP/1.1\r\n");
  auto began = Clock::now();
  EXPECT_EQ(c.readToClose(), "");  // closed, without a reply
  auto took = Clock::now() - began;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(ServerTest, SilentNewConnectionIsClosedAfterTheHeaderLimit) {
  // No byte is ever sent, so the only way this read ends without "TIMEOUT" within 3 s is the
  // server closing after roughly the 300ms limit.
  start(echo, 300ms);
  Client c(port());
  auto began = Clock::now();
  EXPECT_EQ(c.readToClose(), "");
  EXPECT_GE(Clock::now() - began, 250ms);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsBusyOnesFinish) {
  std::atomic<bool> release{false};
  std::latch inside(1);
  start([&](const Request& r) {
    if (r.path == "/slow") {
      inside.count_down();
      while (!release) std::this_thread::sleep_for(5ms);
    }
    return echo(r);
  });
  Client idle(port());
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(idle.readReply()), "HTTP/1.1 200 OK");
  // The fresh connection has been accepted but has sent nothing, so it sits between idle and busy.
  Client fresh(port());  // connected, nothing sent yet
  Client busy(port());
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waiting here guarantees the slow handler is running before shutdown starts, so the busy
  // connection really is busy.
  inside.wait();

  // The handler is still busy: the grace period runs out.
  auto began = Clock::now();
  // Shutdown reports false when the 200ms grace period ends with a handler still running. The 1 s
  // bound shows it does not wait for that handler.
  EXPECT_FALSE(server_->shutdown(200ms));
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_EQ(idle.readToClose(), "");
  EXPECT_EQ(fresh.readToClose(), "");
  Client late(port());
  // Once the listener is gone, connect may fail outright or the connection may end with no data;
  // either outcome yields "".
  EXPECT_EQ(late.connected() ? late.readToClose() : "", "");  // the listener is gone

  release = true;
  std::string reply = busy.readToClose();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  // The busy request finishes with Connection: close, so the client is not kept alive after
  // shutdown.
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  // With the handler released, a second shutdown completes within its grace period and reports
  // true.
  EXPECT_TRUE(server_->shutdown(2s));
}

}  // namespace
}  // namespace vellicord::control
