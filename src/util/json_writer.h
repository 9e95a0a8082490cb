// Compact JSON output in the exact form the control page reads.
//
// Strings are HTML-safe: '<', '>' and '&' become \u003c, \u003e and \u0026;
// U+2028 and U+2029 become \u2028 and \u2029; each byte that is not part of
// valid UTF-8 becomes \ufffd; hex digits are lower-case. No blanks are
// written between tokens.
//
// Two kinds of object exist: a JsonTable (a key-value table such as the reply
// envelope or the relay status), written in ascending byte order of its keys
// whatever order they were set in, and records (such as RemoteInfo), which
// write their members in declared order through their own writer function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellicord {

// Appends `text` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// Streaming writer; the caller pairs begin/end and alternates key and value.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& value(bool flag);

 private:
  void separate();

  std::string& out_;
  bool first_ = true;      // no member written yet in the innermost object
  bool afterKey_ = false;  // the next value belongs to a key just written
};

class JsonValue;

// A key-value table; written sorted by key (byte order), one member per key.
class JsonTable {
 public:
  // Sets `key` to `value`, replacing an earlier value of the same key.
  void set(std::string key, JsonValue value);
  const JsonValue* find(std::string_view key) const;
  size_t size() const;
  void write(JsonWriter& w) const;

 private:
  struct Member;  // defined below, once JsonValue is complete
  std::vector<Member> members_;  // sorted by key
};

// A value inside a JsonTable. A Record writes itself (for ordered records).
class JsonValue {
 public:
  using Record = std::function<void(JsonWriter&)>;

  JsonValue(bool b) : v_(b) {}
  JsonValue(int64_t n) : v_(n) {}
  JsonValue(int n) : v_(static_cast<int64_t>(n)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonTable t);
  JsonValue(Record r) : v_(std::move(r)) {}

  void write(JsonWriter& w) const;

  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const int64_t* asInt() const { return std::get_if<int64_t>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const JsonTable* asTable() const;

 private:
  // A nested table is held by pointer: the two types refer to each other.
  std::variant<bool, int64_t, std::string, std::shared_ptr<const JsonTable>, Record> v_;
};

struct JsonTable::Member {
  std::string first;  // the key
  JsonValue second;
};

inline size_t JsonTable::size() const { return members_.size(); }
inline JsonValue::JsonValue(JsonTable t) : v_(std::make_shared<const JsonTable>(std::move(t))) {}
inline const JsonTable* JsonValue::asTable() const {
  auto p = std::get_if<std::shared_ptr<const JsonTable>>(&v_);
  return p ? p->get() : nullptr;
}

// The table as one compact JSON text (no trailing newline).
std::string toJson(const JsonTable& table);

}  // namespace vellicord
