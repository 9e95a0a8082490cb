// Vellicord's entry point: starts the control server, prints the banner,
// opens the control page in a browser and waits for SIGINT or SIGTERM; then
// stops the relay and the control server and exits with status 0.
//
// The program reads no arguments, environment or files. Exit status 1 means
// the loopback listener could not be opened.

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "control/browser.h"
#include "control/routes.h"
#include "control/server.h"
#include "discovery/probe.h"
#include "relay/proxy.h"
#include "relay/routes.h"
#include "util/log.h"

namespace {

using namespace vellicord;

constexpr auto shutdownGrace = std::chrono::seconds(2);

// Writes all of `text` to standard output at once, whatever stdout is (a
// terminal, a pipe or a file): the banner must show before the program
// waits. Write errors are ignored; there is nowhere to report them.
void printOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The first SIGINT or SIGTERM posts the semaphore the main thread waits on;
// later ones find the flag set and do nothing, so a second Ctrl+C cannot cut
// the shutdown short. Only async-signal-safe calls here.
sem_t signalArrived;
std::atomic<bool> signalSeen{false};

void onSignal(int) {
  if (!signalSeen.exchange(true)) ::sem_post(&signalArrived);
}

void subscribeToSignals() {
  ::sem_init(&signalArrived, 0, 0);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void waitForSignal() {
  while (::sem_wait(&signalArrived) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  // A client that goes away mid-reply, or a closed stdout pipe, must show as
  // a failed write, not end the program.
  ::signal(SIGPIPE, SIG_IGN);

  relay::Proxy proxy;

  control::RouteTable routes{
      .page = control::servePage,
      .status = [&proxy](const control::Request& r) { return relay::handleStatus(r, proxy); },
      .probe = discovery::handleProbe,
      .start = [&proxy](const control::Request& r) { return relay::handleStart(r, proxy); },
      .stop = [&proxy](const control::Request& r) { return relay::handleStop(r, proxy); },
  };

  auto listener = control::Listener::open();
  if (!listener) {
    logf("could not start local control page: {}", listener.error().text());
    return 1;
  }
  const uint16_t port = listener->port();
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);

  control::Server server(
      std::move(*listener),
      [&routes, port](const control::Request& r) { return control::serveRequest(routes, port, r); });

  std::thread serveTask([&server] {
    if (auto served = server.serve(); !served) logf("control page error: {}", served.error().text());
  });

  printOut(fmt::format(
      "Vellicord {}\n"
      "Free. No ads. No accounts. No telemetry. Bedrock relay only.\n"
      "Control page: {}\n"
      "Console discovery uses UDP {} on your local network.\n"
      "Keep this window open while a console is connected. Press Ctrl+C to exit.\n",
      relay::version, url, relay::lanPort));

  // The URL is in the banner; a missing xdg-open needs no word.
  (void)control::openBrowser(url);

  subscribeToSignals();
  waitForSignal();

  printOut("\nShutting down...\n");
  proxy.Stop();
  bool finished = server.shutdown(shutdownGrace);
  // The listener is closed, so the serve task ends at once.
  serveTask.join();
  if (!finished) {
    // Requests still run on their threads and use the server and the relay:
    // leave without running destructors under them.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}
