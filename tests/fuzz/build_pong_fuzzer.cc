// buildPong and sanitizeMOTD on arbitrary pings, LAN names and remote
// descriptions. Input layout:
//
//   byte 0   ping length (low 7 bits); high bit: put raknetMagic at 9..24
//   byte 1   LAN name length
//   byte 2   LAN subtitle length
//   then     ping, name, subtitle (each cut to what is left), then the rest
//            as the remote server's description
//
// Properties: a ping that passes isDiscoveryPing is never "short client
// ping"; a pong that is built parses back to the remote record with only
// fields 1, 7, 10 and 11 rewritten; sanitizeMOTD yields one clean field
// and agrees with its steps done one after the other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/packets.h"
#include "fuzz_check.h"
#include "util/text.h"

using namespace vellicord;
using namespace vellicord::discovery;

namespace {

std::string_view take(std::string_view& in, size_t n) {
  std::string_view out = in.substr(0, std::min(n, in.size()));
  in.remove_prefix(out.size());
  return out;
}

std::string remotePong(std::string_view description) {
  std::string p(1, idUnconnectedPong);
  p.append("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  p.append("\x80\x11\x22\x33\x44\x55\x66\x77", 8);
  p.append(raknetMagic);
  p += static_cast<char>((description.size() >> 8) & 0xFF);
  p += static_cast<char>(description.size() & 0xFF);
  p.append(description);
  return p;
}

// sanitizeMOTD step by step: replace, trim, cut. The real one trims first
// and replaces while copying; both must agree on every input.
std::string literalMOTD(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == ';') c = ',';
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trimSpace(s).substr(0, 80));
}

void checkMOTD(const std::string& clean, std::string_view text) {
  FUZZ_CHECK(clean == literalMOTD(text));
  FUZZ_CHECK(clean.size() <= 80);
  FUZZ_CHECK(clean.find_first_of(";\r\n") == std::string::npos);
  FUZZ_CHECK(sanitizeMOTD(clean) == trimSpace(clean));
  FUZZ_CHECK(clean.empty() == trimSpace(text).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool withMagic = (data[0] & 0x80) != 0;
  size_t pingLength = data[0] & 0x7F, nameLength = data[1], subtitleLength = data[2];
  in.remove_prefix(3);
  std::string ping(take(in, pingLength));
  if (withMagic && ping.size() >= 25) ping.replace(9, 16, raknetMagic);
  std::string_view name = take(in, nameLength);
  std::string_view subtitle = take(in, subtitleLength);
  std::string_view description = in;

  const std::string cleanName = sanitizeMOTD(name), cleanSubtitle = sanitizeMOTD(subtitle);
  checkMOTD(cleanName, name);
  checkMOTD(cleanSubtitle, subtitle);

  auto remote = parsePong(remotePong(description), "h", 1);
  if (!remote) return 0;
  auto pong = buildPong(ping, *remote, name, subtitle);
  if (isDiscoveryPing(ping)) FUZZ_CHECK(pong || pong.error().text() != "short client ping");
  if (ping.size() < 9) {
    FUZZ_CHECK(!pong && pong.error().text() == "short client ping");
    return 0;
  }
  if (!pong) {
    FUZZ_CHECK(pong.error().text() == "LAN server description is too long");
    return 0;
  }

  auto lan = parsePong(*pong, "h", 1);
  FUZZ_CHECK(lan);
  FUZZ_CHECK(pong->substr(1, 8) == std::string_view(ping).substr(1, 8));
  FUZZ_CHECK(lan->ServerGUID == remote->ServerGUID);
  const auto& want = remote->Fields;
  const auto& got = lan->Fields;
  FUZZ_CHECK(got.size() == want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    switch (i) {
      case 1: FUZZ_CHECK(got[i] == (cleanName.empty() ? want[i] : cleanName)); break;
      case 7: FUZZ_CHECK(got[i] == (cleanSubtitle.empty() ? want[i] : cleanSubtitle)); break;
      case 10: FUZZ_CHECK(got[i] == "19132"); break;
      case 11: FUZZ_CHECK(got[i] == (want[i].empty() ? "19133" : want[i])); break;
      default: FUZZ_CHECK(got[i] == want[i]);
    }
  }
  return 0;
}
