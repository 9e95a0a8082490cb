// The control server: HTTP/1.0 and 1.1 on a loopback TCP listener.
//
// Listener::open() binds 127.0.0.1 at a port the system picks. A Server takes
// the listener over; serve() accepts connections until shutdown() and runs
// each connection on a thread of its own, so a handler that blocks for
// seconds (a probe, a relay start or stop) never holds up another request.
// Handlers are called synchronously on their connection's thread and may run
// concurrently with each other.
//
// Limits, and the only ones: a client has `headerLimit` to deliver the header
// section of each request, counted from accept for the first request and
// from the first byte of each later one (an idle kept-alive connection waits
// for ever). A handler sees at most bodyLimit bytes of a body; when the
// client sent more, Request::bodyTooLarge is set, nothing beyond the limit is
// read and the connection is closed after the reply.
//
// Threads: serve() on one thread (the serve task); shutdown() from any other;
// port() from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/http.h"
#include "util/error.h"

namespace vellicord::control {

// A listening TCP socket on 127.0.0.1 at a port chosen by the system. Owns
// its descriptor until a Server takes it over. Move-only.
class Listener {
 public:
  // Steps: socket, bind, listen, getsockname; an error names the step,
  // e.g. "listen tcp 127.0.0.1:0: bind: Address already in use".
  static Result<Listener> open();

  Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  uint16_t port() const { return port_; }

 private:
  friend class Server;
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  Server(Listener listener, Handler handler,
         std::chrono::steady_clock::duration headerLimit = std::chrono::seconds(5));
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Requires: serve() has returned and shutdown() reported every connection
  // finished (connection threads use the Server until they end).
  ~Server();

  uint16_t port() const { return port_; }

  // Accepts connections until shutdown(). Returns nothing once shut down, or
  // the error that made accepting impossible. Call once, on the serve task.
  Result<void> serve();

  // Closes the listener at once and every idle connection; requests in
  // progress may finish (their connections close after the reply). Waits up
  // to `limit` for all connections to end and returns true when they did.
  // Any thread; a second call just waits again.
  bool shutdown(std::chrono::steady_clock::duration limit);

 private:
  class Connection;
  friend class Connection;

  void acceptNext();
  // Accepts again after a pause that grows with each failure in a row: for
  // failures that pass once connections end or descriptors are freed.
  void acceptLater();
  // Serves the accepted socket on a thread of its own. False when there were
  // no resources for it; the connection has then been closed.
  bool startConnection(boost::asio::ip::tcp::socket socket);
  // Called by each connection thread as its very last use of the Server.
  void connectionEnded(uint64_t id);
  bool shuttingDown() const;

  // Constant after construction.
  const Handler handler_;
  const std::chrono::steady_clock::duration headerLimit_;
  const uint16_t port_;

  // Used by the serve task only (and by shutdown() through post()).
  boost::asio::io_context acceptContext_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;  // waits out a passing accept failure
  std::chrono::milliseconds acceptBackoff_{0};
  Result<void> serveResult_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable connectionsDone_;  // signalled when connections_ empties
  bool shuttingDown_ = false;
  uint64_t nextId_ = 0;
  // Live connections, so that shutdown can close the idle ones and wait.
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
};

}  // namespace vellicord::control
