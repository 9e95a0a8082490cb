// The work done per console datagram (isDiscoveryPing, buildPong), per probe
// (parsePong) and per status poll (the JSON replies).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "discovery/packets.h"
#include "util/json_writer.h"

namespace vellicord::discovery {
namespace {

const std::string description = "MCPE;Dedicated Server;766;1.21.50;3;10;13253860892328930865;Bedrock level;Survival;1;19132;19133;";

// Builds a pong datagram: the pong id byte, eight bytes for the time field, eight fixed bytes, the
// magic, then the description's length as two big-endian bytes and its text. For example, a length
// of 300 gives the bytes 0x01 and 0x2C.
std::string remotePong() {
  std::string p(1, idUnconnectedPong);
  p.append("TIMETIME");
  p.append("\x12\x34\x56\x78\x9a\xbc\xde\xf0", 8);
  p.append(raknetMagic);
  p += static_cast<char>(description.size() >> 8);
  p += static_cast<char>(description.size() & 0xFF);
  p += description;
  return p;
}

const RemoteInfo& remoteInfo() {
  // Parsed once, on first use, as a function-local static; every benchmark below then shares this
  // one result.
  static const RemoteInfo info = *parsePong(remotePong(), "play.example.net", 19132);
  return info;
}

void BM_IsDiscoveryPing(benchmark::State& state) {
  const std::string ping = buildPing();
  // The negative case: 11 header bytes plus 1200 'g' bytes. Each iteration times both a matching
  // and a non-matching datagram.
  const std::string game = "\x84\x00\x00\x00\x40\x00\x90\x00\x00\x00\x09" + std::string(1200, 'g');
  for (auto _ : state) {
    benchmark::DoNotOptimize(isDiscoveryPing(ping));
    benchmark::DoNotOptimize(isDiscoveryPing(game));
  }
}
BENCHMARK(BM_IsDiscoveryPing);

void BM_BuildPong(benchmark::State& state) {
  const std::string ping = buildPing();
  const RemoteInfo& info = remoteInfo();
  for (auto _ : state) {
    auto pong = buildPong(ping, info, "Living room server", "Come and play");
    benchmark::DoNotOptimize(pong);
  }
}
BENCHMARK(BM_BuildPong);

void BM_ParsePong(benchmark::State& state) {
  const std::string pong = remotePong();
  for (auto _ : state) {
    auto info = parsePong(pong, "play.example.net", 19132);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ParsePong);

void BM_WriteRemoteInfo(benchmark::State& state) {
  const RemoteInfo& info = remoteInfo();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass the loop times the writing and
    // not buffer growth.
    out.clear();
    JsonWriter w(out);
    writeJson(w, info);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteRemoteInfo);

// Shaped like the relay's status reply during a run.
void BM_WriteStatusTable(benchmark::State& state) {
  // The copy into a shared pointer happens once, outside the loop, so only the table building and
  // serialization are timed.
  auto shared = std::make_shared<const RemoteInfo>(remoteInfo());
  for (auto _ : state) {
    JsonTable status;
    status.set("ok", true);
    status.set("running", true);
    status.set("version", "1.1.0");
    status.set("lanPort", 19132);
    status.set("sessions", 2);
    status.set("remote", "203.0.113.7:19132");
    status.set("motd", "Living room server");
    status.set("subMotd", "Come and play");
    status.set("server", remoteInfoJson(shared));
    std::string out = toJson(status);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteStatusTable);

}  // namespace
}  // namespace vellicord::discovery
