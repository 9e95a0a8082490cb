// Start, Stop and Status of the relay, and the refresh task.
#include <fmt/format.h>
#include <netinet/in.h>

#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "discovery/packets.h"
#include "discovery/probe.h"
#include "relay/proxy.h"
#include "relay/ticker.h"
#include "util/log.h"
#include "util/text.h"

namespace vellicord::relay {

Result<std::shared_ptr<const discovery::RemoteInfo>> Proxy::Start(std::string host, int64_t port,
                                                                  std::string lanName,
                                                                  std::string lanSubtitle) {
  std::scoped_lock run(runMu_);
  // Held to the end, on every path: Status and the tasks of no other run may
  // see the fields until the run is complete.
  std::unique_lock lock(mu_);
  if (listener_) return fail("a connection is already running; stop it first");

  auto probed = discovery::probeRemote(host, port, timing_.probeLimit);
  if (!probed) return fail(probed.error());
  auto info = std::make_shared<const discovery::RemoteInfo>(std::move(*probed));

  // Resolved apart from the probe: this address is where every session's
  // remote socket connects for the whole run.
  auto remote = net::resolveUdp4(net::joinHostPort(host, port));
  if (!remote) return fail(remote.error());

  auto bound = net::UdpSocket::bind(net::Endpoint{htonl(INADDR_ANY), lanPort});
  if (!bound) return fail(Error::wrap(fmt::format("cannot use UDP {} on this PC", lanPort), bound.error()));
  auto lan = std::make_shared<net::UdpSocket>(std::move(*bound));
  lan->setBufferSizes(socketBufferBytes);
  lan->setReadTimeout(timing_.readDeadline);

  std::stop_source cancel;
  listener_ = lan;
  remote_ = *remote;
  info_ = info;
  motd_ = discovery::sanitizeMOTD(lanName);
  subMotd_ = discovery::sanitizeMOTD(lanSubtitle);
  sessions_ = SessionTable();
  cancel_ = cancel;

  // The LAN name and subtitle cannot change during a run (only Start writes
  // them, and no Start succeeds while this run lasts), so the LAN listener
  // takes them once here rather than copying them for every datagram.
  std::function<void()> runTasks[] = {
      [this, stop = cancel.get_token(), motd = motd_, subMotd = subMotd_] { clientLoop(stop, motd, subMotd); },
      [this, stop = cancel.get_token()] { cleanupLoop(stop); },
      [this, stop = cancel.get_token(), host, port] { refreshLoop(stop, host, port); },
  };
  wg_.add(std::ssize(runTasks));
  for (auto task = std::begin(runTasks); task != std::end(runTasks); ++task) {
    auto started = startTask(wg_, std::move(*task));
    if (started) continue;
    // Out of threads: undo the run. The tasks already started find listener_
    // cleared once mu_ is released and end; they are waited for, so that the
    // failed Start leaves nothing running.
    for (; task != std::end(runTasks); ++task) wg_.done();
    listener_.reset();
    remote_.reset();
    info_.reset();
    cancel_.reset();
    lock.unlock();
    cancel.request_stop();
    lan->shutdown();
    wg_.wait();
    return fail(Error::wrap("could not start the relay", started.error()));
  }

  logf("proxy started: 0.0.0.0:{} -> {}:{} (LAN name {})", lanPort, host, port, quoted(displayName()));
  return info;
}

void Proxy::Stop() {
  std::scoped_lock run(runMu_);
  stopRun();
}

void Proxy::stopRun() {
  std::shared_ptr<net::UdpSocket> lan;
  std::optional<std::stop_source> cancel;
  SessionTable sessions;
  {
    std::scoped_lock lock(mu_);
    if (!listener_) return;
    lan = std::exchange(listener_, nullptr);
    cancel = std::exchange(cancel_, std::nullopt);
    remote_.reset();
    info_.reset();
    // The run's table leaves whole; the next run starts from an empty one.
    sessions = std::exchange(sessions_, SessionTable());
  }
  // Signal first, then close: a task woken by the close finds the signal
  // fired and ends quietly instead of reporting a read error.
  if (cancel) cancel->request_stop();
  lan->shutdown();
  for (auto& [client, session] : sessions) session->close();
  sessions.clear();
  lan.reset();
  wg_.wait();
  logLine("proxy stopped");
}

JsonTable Proxy::Status() {
  std::scoped_lock lock(mu_);
  JsonTable status;
  status.set("running", listener_ != nullptr);
  status.set("version", std::string(version));
  status.set("lanPort", int64_t{lanPort});
  status.set("sessions", static_cast<int64_t>(sessions_.size()));
  if (listener_ && remote_) {
    status.set("remote", remote_->toString());
    status.set("motd", displayName());
    status.set("subMotd", subMotd_);
    if (info_) status.set("server", discovery::remoteInfoJson(info_));
  }
  return status;
}

std::string Proxy::displayName() const {
  if (!trimSpace(motd_).empty()) return motd_;
  if (info_) return info_->MOTD;
  return "Bedrock server";
}

void Proxy::refreshLoop(std::stop_token stop, std::string host, int64_t port) {
  Ticker ticker(timing_.refreshPeriod);
  while (ticker.wait(stop)) {
    // Probed without mu_: the probe may take the whole probe limit.
    auto probed = discovery::probeRemote(host, port, timing_.probeLimit);
    if (!probed) {
      logf("status refresh failed: {}", probed.error().text());
      continue;
    }
    auto fresh = std::make_shared<const discovery::RemoteInfo>(std::move(*probed));
    std::scoped_lock lock(mu_);
    // A run stopped meanwhile keeps info_ cleared.
    if (listener_) info_ = std::move(fresh);
  }
}

}  // namespace vellicord::relay
