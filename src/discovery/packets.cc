#include "discovery/packets.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "util/text.h"

namespace vellicord::discovery {
namespace {

constexpr size_t minimumFields = 12;
constexpr size_t maxDescription = 65535;  // the pong's 16-bit length field
constexpr size_t maxMOTD = 80;
// What the LAN pong advertises in fields 10 and 11: the relay's LAN port,
// and the usual IPv6 port for a remote that leaves it out.
constexpr std::string_view lanPortText = "19132";
constexpr std::string_view defaultIPv6PortText = "19133";

void putU64(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

uint64_t getU64(std::string_view in) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// The part of a LAN name or subtitle that sanitizeMOTD keeps, before its
// byte replacements. Those replacements swap ';' for ',' and CR, LF for a
// space: white space stays white space and nothing else becomes it, and no
// multi-byte character contains these bytes, so trimming first and then
// replacing gives the same text as the other way round.
std::string_view motdSpan(std::string_view text) {
  std::string_view kept = trimSpace(text);
  return kept.substr(0, std::min(kept.size(), maxMOTD));
}

void appendReplaced(std::string& out, std::string_view span) {
  for (char c : span) {
    if (c == ';') {
      c = ',';
    } else if (c == '\r' || c == '\n') {
      c = ' ';
    }
    out += c;
  }
}

}  // namespace

uint64_t randomGUID() {
  // Early in boot the kernel's pool may not be ready yet; a probe should not
  // wait for it, so that case falls back to the clock like any other error.
  std::array<unsigned char, 8> bytes{};
  ssize_t n;
  do {
    n = ::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(bytes.size())) {
    return getU64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string buildPing() {
  std::string ping(pingSize, '\0');
  ping[0] = idUnconnectedPing;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  putU64(&ping[1], static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  std::copy(raknetMagic.begin(), raknetMagic.end(), &ping[9]);
  putU64(&ping[25], randomGUID());
  return ping;
}

Result<RemoteInfo> parsePong(std::string_view d, std::string host, int64_t port) {
  if (d.size() < pongHeaderSize || d[0] != idUnconnectedPong) {
    return fail("remote did not return a Bedrock/RakNet pong");
  }
  if (d.substr(17, 16) != raknetMagic) return fail("remote returned an invalid RakNet pong");
  size_t length = (static_cast<size_t>(static_cast<unsigned char>(d[33])) << 8) | static_cast<unsigned char>(d[34]);
  if (length == 0 || d.size() < pongHeaderSize + length) {
    return fail("remote pong contains an invalid server description");
  }
  std::string_view description = d.substr(pongHeaderSize, length);

  std::vector<std::string> fields;
  auto separators = static_cast<size_t>(std::count(description.begin(), description.end(), ';'));
  fields.reserve(std::max(minimumFields, separators + 1));
  for (size_t start = 0;;) {
    size_t semi = description.find(';', start);
    if (semi == std::string_view::npos) {
      fields.emplace_back(description.substr(start));
      break;
    }
    fields.emplace_back(description.substr(start, semi - start));
    start = semi + 1;
  }
  if (fields.size() < 6 || fields[0] != "MCPE") {
    return fail("remote replied, but it does not look like a Minecraft Bedrock server");
  }
  if (fields.size() < minimumFields) fields.resize(minimumFields);

  RemoteInfo info;
  info.Host = std::move(host);
  info.Port = port;
  info.MOTD = fields[1];
  info.SubMOTD = fields[7];
  info.Protocol = fields[2];
  info.Version = fields[3];
  info.Players = fields[4];
  info.MaxPlayers = fields[5];
  info.GameMode = fields[8];
  info.ServerGUID = getU64(d.substr(9, 8));
  info.Fields = std::move(fields);
  return info;
}

bool isDiscoveryPing(std::string_view d) {
  return d.size() >= 25 && (d[0] == idUnconnectedPing || d[0] == idUnconnectedPingOpenConnections) &&
         d.substr(9, 16) == raknetMagic;
}

Result<std::string> buildPong(std::string_view ping, const RemoteInfo& info, std::string_view lanName,
                              std::string_view lanSubtitle) {
  if (ping.size() < 9) return fail("short client ping");

  // The description is written straight into the pong: each field's final
  // text is chosen, all are measured, then copied once. `info` itself is
  // never touched.
  struct Piece {
    std::string_view text;
    bool user = false;  // a LAN name or subtitle, still to be sanitized
  };
  std::string_view name = motdSpan(lanName);
  std::string_view subtitle = motdSpan(lanSubtitle);
  size_t count = std::max(info.Fields.size(), minimumFields);
  auto fieldAt = [&](size_t i) -> Piece {
    std::string_view f = i < info.Fields.size() ? std::string_view(info.Fields[i]) : std::string_view();
    if (i == 1 && !name.empty()) return {name, true};
    if (i == 7 && !subtitle.empty()) return {subtitle, true};
    if (i == 10) return {lanPortText};
    if (i == 11 && f.empty()) return {defaultIPv6PortText};
    return {f};
  };
  size_t length = count - 1;  // the separators
  for (size_t i = 0; i < count; ++i) length += fieldAt(i).text.size();
  if (length > maxDescription) return fail("LAN server description is too long");

  std::string pong;
  pong.reserve(pongHeaderSize + length);
  pong += idUnconnectedPong;
  pong.append(ping.substr(1, 8));
  pong.resize(17);
  putU64(&pong[9], info.ServerGUID);
  pong.append(raknetMagic);
  pong += static_cast<char>(length >> 8);
  pong += static_cast<char>(length & 0xFF);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) pong += ';';
    Piece p = fieldAt(i);
    if (p.user) {
      appendReplaced(pong, p.text);
    } else {
      pong.append(p.text);
    }
  }
  return pong;
}

std::string sanitizeMOTD(std::string_view text) {
  std::string out;
  std::string_view span = motdSpan(text);
  out.reserve(span.size());
  appendReplaced(out, span);
  return out;
}

}  // namespace vellicord::discovery
