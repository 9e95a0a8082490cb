/*
 * Serialises values to compact JSON. appendJsonString escapes text, JsonWriter streams objects
 * into a string the caller owns, and JsonTable and JsonValue form a tree that writes itself
 * through a JsonWriter. Each begin, key and value call goes through separate() first, and a value
 * that follows a key only clears afterKey_ instead of adding a comma. One first_ flag serves every
 * nesting level because endObject clears it, so the closed object counts as a written member of
 * its parent.
 */
#include "util/json_writer.h"

#include <algorithm>

#include "util/text.h"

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
    char32_t cp = 0;
    size_t len = decodeUtf8(s, i, cp);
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
  // Binary search finds the first member whose key is not less than key. An equal key is replaced
  // in place; otherwise inserting at that spot keeps members_ sorted, so setting "b" into [a, c]
  // lands between them.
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
        // A nested table writes a whole object right after its key, and its beginObject consumes
        // afterKey_. A Record is handed the writer and must emit one complete value itself.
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
