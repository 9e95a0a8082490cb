#include "control/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/log.h"

namespace vellicord::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// After a reply that closes the connection while the client may still be
// sending (a body over the limit, a malformed request), the connection is
// half-closed and the rest is read and dropped for a short while before the
// socket is closed. Closing with unread data makes the kernel send a reset,
// which can destroy the reply before the client has read it.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr size_t lingerBytes = 1 << 20;

// A request body that keeps the first bodyLimit bytes. When the client sends
// more, it keeps bodyLimit bytes, sets tooLarge and stops the read with an
// error, so that nothing past the limit (plus the one byte that proves it) is
// read. The parser's own body limit is switched off: it would refuse a large
// Content-Length before a single byte is read, and the JSON reader must see
// the first bodyLimit bytes whatever the declared length.
struct LimitedBody {
  struct value_type {
    std::string data;
    bool tooLarge = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, bodyLimit)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, ErrorCode& ec) {
      ec = {};
      size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        size_t room = bodyLimit - body_.data.size();
        size_t n = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), n);
        taken += n;
        if (n < b.size()) {
          body_.tooLarge = true;
          ec = http::error::body_limit;
          return taken;
        }
      }
      return taken;
    }

    void finish(ErrorCode& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<LimitedBody>;

bool isParseError(const ErrorCode& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a '%' not followed by two hex digits is an error.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits a request target into path and query. Accepts the origin form
// ("/path?query") and the absolute form ("http://host/path?query"), whose
// authority then stands for the Host header.
bool splitTarget(std::string_view target, Request& r) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("://") + 3);
    size_t end = target.find_first_of("/?");
    r.host = std::string(target.substr(0, end));
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    if (target.starts_with('?')) {
      r.path = "/";
      r.query = std::string(target.substr(1));
      return true;
    }
  }
  if (!target.starts_with('/')) return false;
  size_t q = target.find('?');
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  auto path = percentDecode(target.substr(0, q));
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// Accept failures that pass on their own once connections end or memory is
// freed; the server waits and accepts again instead of giving up.
bool isPassingAcceptError(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
      return true;
    default:
      return false;
  }
}

// The current time in the form HTTP uses, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::array<char, 64> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(buf.data(), n);
}

Response plainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  r.closeConnection = true;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Listener

Result<Listener> Listener::open() {
  constexpr std::string_view what = "listen tcp 127.0.0.1:0";
  // Close-on-exec: the browser that xdg-open starts must not inherit the
  // listener and keep the port after this program has ended.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno(std::string(what) + ": socket", errno));
  Listener listener(fd, 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::fromErrno(std::string(what) + ": bind", errno));
  if (::listen(fd, SOMAXCONN) != 0) return fail(Error::fromErrno(std::string(what) + ": listen", errno));

  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(Error::fromErrno(std::string(what) + ": getsockname", errno));
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Connection

// One client connection, served on a thread of its own with an io_context of
// its own: reads and their deadlines are asynchronous operations run to
// completion one at a time, and the handler is called synchronously between
// them. Every member is used by the connection's thread only, except
// context(), which the Server uses to post closeIfIdle().
class Server::Connection {
 public:
  Connection(Server& server, uint64_t id) : server_(server), id_(id), socket_(ioc_), timer_(ioc_) {}

  uint64_t id() const { return id_; }
  asio::io_context& context() { return ioc_; }
  // Takes over an accepted socket. Before the thread starts.
  void adopt(tcp::socket accepted) {
    ErrorCode ec;
    int fd = accepted.release(ec);
    if (!ec) socket_.assign(tcp::v4(), fd, ec);
  }

  // Serves requests until the connection closes. Never throws.
  void run() noexcept {
    try {
      serveRequests();
    } catch (const std::exception&) {
      // Running out of memory, or a reply that HTTP cannot carry (a status
      // over 999, a header name with a blank): the connection just ends.
    }
    ErrorCode ignored;
    socket_.close(ignored);
  }

  // Posted by Server::shutdown; runs on the connection's thread. A
  // connection waiting for its next request is closed; one in the middle of
  // a request finishes it and closes after the reply.
  void closeIfIdle() {
    if (!idle_) return;
    ErrorCode ignored;
    socket_.cancel(ignored);
  }

 private:
  // Runs one asynchronous operation to completion, cancelling it when
  // `deadline` passes first. `start` receives the completion handler.
  template <class Start>
  ErrorCode runOp(std::optional<Clock::time_point> deadline, Start start) {
    ErrorCode result;
    bool done = false;
    timedOut_ = false;
    start([&](ErrorCode ec, size_t = 0) {
      result = ec;
      done = true;
      timer_.cancel();
    });
    if (deadline) {
      timer_.expires_at(*deadline);
      timer_.async_wait([&](ErrorCode ec) {
        if (ec || done) return;
        timedOut_ = true;
        ErrorCode ignored;
        socket_.cancel(ignored);
      });
    }
    ioc_.restart();
    ioc_.run();
    return result;
  }

  void serveRequests() {
    // The first request's header is due headerLimit after accept.
    std::optional<Clock::time_point> firstDeadline = Clock::now() + server_.headerLimit_;
    for (;;) {
      std::optional<Clock::time_point> deadline = firstDeadline;
      firstDeadline.reset();

      // Wait for the first byte of the request. Until it comes the
      // connection is idle: shutdown closes it, and after the first request
      // no time limit applies.
      if (buffer_.size() == 0) {
        idle_ = true;
        if (server_.shuttingDown()) return;
        ErrorCode ec = runOp(deadline, [&](auto handler) {
          socket_.async_wait(tcp::socket::wait_read, [handler](ErrorCode e) mutable { handler(e); });
        });
        idle_ = false;
        if (ec) return;
      }
      if (!deadline) deadline = Clock::now() + server_.headerLimit_;

      RequestParser parser;
      parser.body_limit(boost::none);
      ErrorCode ec = runOp(deadline, [&](auto handler) {
        http::async_read_header(socket_, buffer_, parser, handler);
      });
      if (ec) {
        if (timedOut_) return;
        if (ec == http::error::header_limit) {
          replyAndClose(plainError(431, "431 Request Header Fields Too Large"));
        } else if (isParseError(ec)) {
          replyAndClose(plainError(400, "400 Bad Request"));
        }
        return;  // end of stream, reset or a mid-header close: nothing to answer
      }
      if (!serveOne(parser)) return;
    }
  }

  // Reads the body of the request whose header `parser` holds, calls the
  // handler and writes its reply. Returns whether the connection stays open.
  bool serveOne(RequestParser& parser) {
    const auto& header = parser.get();
    if (header.version() != 10 && header.version() != 11) {
      replyAndClose(plainError(505, "505 HTTP Version Not Supported"));
      return false;
    }

    Request request;
    request.method = std::string(header.method_string());
    request.version = header.version();
    if (header.count(http::field::host) > 1) {
      // Two Host headers leave the target ambiguous, and the Host header is
      // what keeps other sites from reaching the page.
      replyAndClose(plainError(400, "400 Bad Request: too many Host headers"));
      return false;
    }
    if (auto it = header.find(http::field::host); it != header.end()) request.host = std::string(it->value());
    if (auto it = header.find(http::field::origin); it != header.end()) request.origin = std::string(it->value());
    if (!splitTarget(header.target(), request)) {
      replyAndClose(plainError(400, "400 Bad Request"));
      return false;
    }

    if (!parser.is_done()) {
      // A client that sent "Expect: 100-continue" waits for this before it
      // sends the body.
      if (header.version() == 11 && beast::iequals(header[http::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        ErrorCode ec = runOp(std::nullopt, [&](auto handler) {
          asio::async_write(socket_, asio::buffer(cont.data(), cont.size()), handler);
        });
        if (ec) return false;
      }
      ErrorCode ec = runOp(std::nullopt, [&](auto handler) {
        http::async_read(socket_, buffer_, parser, handler);
      });
      if (ec && !parser.get().body().tooLarge) {
        if (isParseError(ec)) replyAndClose(plainError(400, "400 Bad Request"));
        return false;
      }
    }
    request.body = std::move(parser.get().body().data);
    request.bodyTooLarge = parser.get().body().tooLarge;

    Response response;
    try {
      response = server_.handler_(request);
    } catch (const std::exception& e) {
      // Handlers report failures in their replies; a throw is a bug, kept
      // visible in the log while the user gets an answer.
      logf("control page request failed: {}", e.what());
      response = plainError(500, "500 Internal Server Error");
    }

    bool keepAlive = header.keep_alive() && !response.closeConnection && !request.bodyTooLarge &&
                     !server_.shuttingDown();
    bool head = request.method == "HEAD";
    if (!writeResponse(response, request.version, keepAlive, head)) return false;
    if (!keepAlive) {
      closeGracefully(request.bodyTooLarge);
      return false;
    }
    return true;
  }

  bool writeResponse(const Response& response, int requestVersion, bool keepAlive, bool headOnly) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers) {
      // Framing is the server's business, not the handler's.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection"))
        continue;
      res.insert(name, value);
    }
    res.set(http::field::date, httpDate());
    res.content_length(response.body.size());
    if (!keepAlive) {
      res.set(http::field::connection, "close");
    } else if (requestVersion == 10) {
      res.set(http::field::connection, "keep-alive");
    }
    // A HEAD reply carries the headers a GET would get, Content-Length
    // included, and no body.
    if (!headOnly) res.body() = response.body;

    http::response_serializer<http::string_body> serializer(res);
    ErrorCode ec = runOp(std::nullopt, [&](auto handler) {
      if (headOnly) {
        http::async_write_header(socket_, serializer, handler);
      } else {
        http::async_write(socket_, serializer, handler);
      }
    });
    return !ec;
  }

  void replyAndClose(const Response& response) {
    if (writeResponse(response, 11, false, false)) closeGracefully(true);
  }

  // Ends the connection after a reply. When request bytes may still be
  // unread, see lingerTime.
  void closeGracefully(bool unreadData) {
    ErrorCode ec;
    if (!unreadData && buffer_.size() == 0 && socket_.available(ec) == 0) return;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    auto deadline = Clock::now() + lingerTime;
    std::array<char, 16384> scratch;
    size_t dropped = 0;
    while (dropped < lingerBytes && Clock::now() < deadline) {
      size_t got = 0;
      ec = runOp(deadline, [&](auto handler) {
        socket_.async_read_some(asio::buffer(scratch), [handler, &got](ErrorCode e, size_t n) mutable {
          got = n;
          handler(e);
        });
      });
      if (ec) return;
      dropped += got;
    }
  }

  Server& server_;
  const uint64_t id_;
  asio::io_context ioc_;
  tcp::socket socket_;
  asio::steady_timer timer_;  // the deadline of the operation in progress
  beast::flat_buffer buffer_;  // bytes read but not yet parsed
  bool idle_ = false;          // waiting for the first byte of a request
  bool timedOut_ = false;      // the last runOp ended by its deadline
};

// ---------------------------------------------------------------------------
// Server

Server::Server(Listener listener, Handler handler, Clock::duration headerLimit)
    : handler_(std::move(handler)),
      headerLimit_(headerLimit),
      port_(listener.port()),
      acceptor_(acceptContext_),
      acceptRetry_(acceptContext_) {
  ErrorCode ec;
  acceptor_.assign(tcp::v4(), listener.release(), ec);
  if (ec) serveResult_ = fail(Error("accept tcp 127.0.0.1: " + ec.message(), ec));
}

Server::~Server() = default;

bool Server::shuttingDown() const {
  std::scoped_lock lock(mu_);
  return shuttingDown_;
}

Result<void> Server::serve() {
  if (!serveResult_) return serveResult_;
  acceptNext();
  acceptContext_.run();
  return serveResult_;
}

void Server::acceptNext() {
  acceptor_.async_accept([this](ErrorCode ec, tcp::socket socket) {
    if (!ec) {
      if (startConnection(std::move(socket))) {
        acceptBackoff_ = std::chrono::milliseconds(0);
        acceptNext();
      } else {
        acceptLater();
      }
      return;
    }
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;  // shut down
    if (isPassingAcceptError(ec)) {
      acceptLater();
      return;
    }
    serveResult_ = fail(Error("accept tcp 127.0.0.1:" + std::to_string(port_) + ": " + ec.message(), ec));
    ErrorCode ignored;
    acceptor_.close(ignored);
  });
}

void Server::acceptLater() {
  // Wait a little, longer each time, and accept again.
  acceptBackoff_ = std::clamp(acceptBackoff_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  acceptRetry_.expires_after(acceptBackoff_);
  acceptRetry_.async_wait([this](ErrorCode e) {
    if (!e && acceptor_.is_open()) acceptNext();
  });
}

bool Server::startConnection(tcp::socket socket) {
  std::shared_ptr<Connection> conn;
  {
    std::scoped_lock lock(mu_);
    if (shuttingDown_) return true;  // the socket closes as it goes out of scope
    try {
      // A connection's io_context needs descriptors of its own (epoll, an
      // eventfd, a timerfd), which the process may have run out of.
      conn = std::make_shared<Connection>(*this, nextId_++);
    } catch (const std::exception&) {
      return false;  // the client sees its connection closed and may retry
    }
    connections_.emplace(conn->id(), conn);
  }
  conn->adopt(std::move(socket));
  try {
    std::thread([this, conn]() mutable {
      uint64_t id = conn->id();
      conn->run();
      conn.reset();
      connectionEnded(id);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: drop the connection, and accept again after a pause.
    connectionEnded(conn->id());
    return false;
  }
  return true;
}

void Server::connectionEnded(uint64_t id) {
  std::scoped_lock lock(mu_);
  connections_.erase(id);
  // Notified under the lock: once shutdown() sees the table empty, the
  // Server may be destroyed, and this thread must not touch it afterwards.
  if (connections_.empty()) connectionsDone_.notify_all();
}

bool Server::shutdown(Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  asio::post(acceptContext_, [this] {
    ErrorCode ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
  });
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
  // Posting under the lock keeps each Connection (and its io_context) alive
  // while it is posted to; closeIfIdle runs on the connection's own thread.
  for (auto& [id, conn] : connections_) {
    Connection* c = conn.get();
    asio::post(c->context(), [c] { c->closeIfIdle(); });
  }
  return connectionsDone_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

}  // namespace vellicord::control
