// decodeJSON on arbitrary request bodies, filling a host/port record as the
// probe and start routes do. It never crashes; it either fills the record
// and writes nothing, or answers 400 with the failure envelope and leaves
// the record as it was. A decoded host is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/http.h"
#include "control/request.h"
#include "fuzz_check.h"

using namespace vellicord::control;

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : b & (0xFFu >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if ((len > 1 && cp < least[len]) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Request r;
  r.method = "POST";
  r.path = "/api/probe";
  r.body.assign(reinterpret_cast<const char*>(data), size);

  const std::string hostBefore = "unset";
  const int64_t portBefore = -7;
  std::string host = hostBefore;
  int64_t port = portBefore;
  Response w;
  bool ok = decodeJSON(w, r, {{"host", &host}, {"port", &port}});
  if (ok) {
    FUZZ_CHECK(w.status == 200 && w.body.empty());
    FUZZ_CHECK(validUTF8(host));
    return 0;
  }
  FUZZ_CHECK(w.status == 400);
  FUZZ_CHECK(w.body.starts_with(R"({"error":")") && w.body.ends_with(R"(","ok":false})" "\n"));
  FUZZ_CHECK(host == hostBefore && port == portBefore);
  return 0;
}
