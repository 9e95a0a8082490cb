// parsePong on arbitrary datagrams: it never crashes, fails only with one of
// its four texts, and a record it returns matches the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/packets.h"
#include "fuzz_check.h"

using namespace vellicord::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  auto info = parsePong(d, "host", 19132);
  if (!info) {
    // A failure must carry one of exactly four messages and no underlying cause.
    const std::string& t = info.error().text();
    FUZZ_CHECK(t == "remote did not return a Bedrock/RakNet pong" || t == "remote returned an invalid RakNet pong" ||
               t == "remote pong contains an invalid server description" ||
               t == "remote replied, but it does not look like a Minecraft Bedrock server");
    FUZZ_CHECK(info.error().cause() == nullptr);
    return 0;
  }

  // Success implies the pong id, a full-size header and the magic at bytes 17 to 32.
  FUZZ_CHECK(d.size() >= pongHeaderSize && d[0] == idUnconnectedPong && d.substr(17, 16) == raknetMagic);
  // The description length is read big-endian from bytes 33 and 34.
  size_t length = static_cast<unsigned char>(d[33]) * 256u + static_cast<unsigned char>(d[34]);
  FUZZ_CHECK(length > 0 && d.size() >= pongHeaderSize + length);
  std::string_view description = d.substr(pongHeaderSize, length);

  const auto& f = info->Fields;
  // The remote sent one more field than it has semicolons. For example, "MCPE;a;b;c;d;e" has five
  // semicolons, so sent is 6, and the record is padded to 12 fields with six empty ones.
  size_t sent = static_cast<size_t>(std::count(description.begin(), description.end(), ';')) + 1;
  FUZZ_CHECK(sent >= 6 && f.size() == std::max<size_t>(sent, 12));
  FUZZ_CHECK(f[0] == "MCPE");
  std::string joined = f[0];
  // Rejoining the sent fields with ';' must give back the exact description, so no field may be
  // trimmed or altered.
  for (size_t i = 1; i < sent; ++i) joined.append(";").append(f[i]);
  FUZZ_CHECK(joined == description);
  for (size_t i = sent; i < f.size(); ++i) FUZZ_CHECK(f[i].empty());

  FUZZ_CHECK(info->Host == "host" && info->Port == 19132);
  FUZZ_CHECK(info->MOTD == f[1] && info->Protocol == f[2] && info->Version == f[3] && info->Players == f[4] &&
             info->MaxPlayers == f[5] && info->SubMOTD == f[7] && info->GameMode == f[8]);
  uint64_t guid = 0;
  // The GUID is bytes 9 to 16, read big-endian.
  for (size_t i = 9; i < 17; ++i) guid = (guid << 8) | static_cast<unsigned char>(d[i]);
  FUZZ_CHECK(info->ServerGUID == guid);
  return 0;
}
