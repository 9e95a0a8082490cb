#include "util/json_writer.h"

#include <algorithm>

namespace vellicord {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += hexDigits[(cp >> 12) & 0xF];
  out += hexDigits[(cp >> 8) & 0xF];
  out += hexDigits[(cp >> 4) & 0xF];
  out += hexDigits[cp & 0xF];
}

// Length of the valid UTF-8 sequence that starts at s[i] (2 to 4), or 0.
size_t multiByteLength(std::string_view s, size_t i, unsigned& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1Fu, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0Fu, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendU(out, b); break;
        default:
          if (b < 0x20) {
            appendU(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t len = multiByteLength(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      if (cp == 0x2028 || cp == 0x2029) {
        appendU(out, cp);
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
    }
  }
  out += '"';
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

void JsonTable::set(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const auto& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.insert(it, Member{std::move(key), std::move(value)});
  }
}

const JsonValue* JsonTable::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

void JsonTable::write(JsonWriter& w) const {
  // members_ is kept sorted by std::string's operator<, which compares bytes.
  w.beginObject();
  for (const auto& [k, v] : members_) {
    w.key(k);
    v.write(w);
  }
  w.endObject();
}

void JsonValue::write(JsonWriter& w) const {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<const JsonTable>>) {
          v->write(w);
        } else if constexpr (std::is_same_v<T, Record>) {
          v(w);
        } else {
          w.value(v);
        }
      },
      v_);
}

std::string toJson(const JsonTable& table) {
  std::string out;
  JsonWriter w(out);
  table.write(w);
  return out;
}

}  // namespace vellicord
