/*
 * Decodes UTF-8 and provides white-space trimming and ASCII case helpers. trimSpace decodes
 * forward from the start. From the end, it finds the start of each last character with
 * lastCharStart and decodes that character again.
 */
#include "util/text.h"

namespace vellicord {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len;
  char32_t min;
  // The lead byte fixes the length and its payload bits. min is the smallest code point that needs
  // this length, so the overlong C0 80, which decodes to 0 (below 0x80), is rejected.
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Requires i < s.size(); a sequence that would run past the end fails.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

// Start of the last character that ends at s[end-1] (end > 0).
size_t lastCharStart(std::string_view s, size_t end) {
  // Stops at index 0 or after three steps, so no more than four bytes are examined.
  size_t start = end - 1;
  // Walk back over at most three continuation bytes.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) {
    --start;
  }
  return start;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(s, begin, cp);
    if (len == 0 || !isSpace(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = lastCharStart(s, end);
    char32_t cp = 0;
    size_t len = decodeUtf8(s, start, cp);
    // start + len must equal end, so a stray continuation byte or an invalid sequence ends
    // trimming instead of being skipped.
    if (len == 0 || start + len != end || !isSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string lowerFirst(std::string text) {
  // Only the first byte changes, and only when it is an ASCII capital.
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

}  // namespace vellicord
