#include "control/request.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "control/envelope.h"
#include "util/log.h"
#include "util/text.h"

namespace vellicord::control {
namespace {

namespace json = boost::json;

// How deep arrays and objects may nest inside a body. Deep enough for any
// body a person would write; the parser keeps its own stack, so depth costs
// no recursion.
constexpr size_t maxNesting = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next code point of `s` at `i` for key matching: ASCII letters lowered,
// and the two non-ASCII letters whose case folds onto ASCII (U+017F long s,
// U+212A Kelvin sign) mapped to 's' and 'k'. Any other byte sequence beyond
// ASCII yields -1, which matches nothing.
int foldedAt(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b;
  }
  if (s.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return 's';
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return 'k';
  }
  ++i;
  return -1;
}

// `key` equals the ASCII member name without regard to letter case.
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    int k = foldedAt(key, i);
    int n = foldedAt(name, j);
    if (k < 0 || k != n) return false;
  }
  return i == key.size() && j == name.size();
}

size_t utf8Length(std::string_view s, size_t i) {
  char32_t cp;
  return decodeUtf8(s, i, cp);
}

// Browsers and scripts occasionally send text that is not UTF-8; rather than
// refuse the request, each stray byte becomes U+FFFD, as a lenient reader
// would do.
std::string replaceInvalidUtf8(std::string s) {
  size_t i = 0;
  while (i < s.size() && utf8Length(s, i) != 0) i += utf8Length(s, i);
  if (i == s.size()) return s;
  std::string out(s, 0, i);
  while (i < s.size()) {
    if (size_t len = utf8Length(s, i); len != 0) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// What the request asks for one member, kept until the whole body has been
// read so that a failing body leaves the destination untouched.
using Staged = std::variant<std::monostate, std::string, int64_t>;

// SAX handler that fills staged member values while the parser checks the
// syntax. It never stops the parser itself: a syntax error anywhere in the
// value must win over a type or unknown-key error found earlier, so the first
// such error is only remembered.
class MemberHandler {
 public:
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  explicit MemberHandler(std::initializer_list<JsonMember> members)
      : members_(members.begin(), members.size()), staged_(members.size()) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) {
      topIsContainer_ = true;
      topIsObject_ = true;
    } else if (depth_ == 1) {
      wrongType("an object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (depth_ == 0) {
      topIsContainer_ = true;
      notAnObject();
    } else if (depth_ == 1) {
      wrongType("an array");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (depth_ == 1) {
      text_.append(s.data(), s.size());
      current_ = lookup(text_);
      if (current_ < 0) remember("unknown field " + quoted(text_));
      text_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    if (depth_ <= 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    if (depth_ <= 1) {
      text_.append(s.data(), s.size());
      if (depth_ == 0) {
        notAnObject();
      } else if (auto* m = member(); m && std::holds_alternative<std::string*>(m->target)) {
        staged_[static_cast<size_t>(current_)] = replaceInvalidUtf8(std::move(text_));
      } else {
        wrongType("text");
      }
      text_.clear();
    }
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (depth_ <= 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    text_.clear();
    if (depth_ == 0) {
      notAnObject();
    } else if (depth_ == 1) {
      if (auto* m = member(); m && std::holds_alternative<int64_t*>(m->target)) {
        staged_[static_cast<size_t>(current_)] = i;
      } else {
        wrongType("a number");
      }
    }
    return true;
  }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) {
    text_.clear();
    numberOutOfRange();
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    // Whole numbers too large for 64 bits arrive here as well; only a
    // fraction or an exponent makes a number not whole.
    text_.append(s.data(), s.size());
    bool whole = text_.find_first_of(".eE") == std::string::npos;
    text_.clear();
    if (whole) {
      numberOutOfRange();
    } else if (depth_ == 0) {
      notAnObject();
    } else if (depth_ == 1) {
      wrongType("a number with a fraction or exponent");
    }
    return true;
  }

  bool on_bool(bool, json::error_code&) {
    if (depth_ == 0) {
      notAnObject();
    } else if (depth_ == 1) {
      wrongType("true or false");
    }
    return true;
  }
  bool on_null(json::error_code&) {
    // null leaves the member, or with a null body every member, as it is.
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool topIsContainer() const { return topIsContainer_; }
  bool topIsObject() const { return topIsObject_; }
  const std::optional<std::string>& firstError() const { return error_; }

  void commit() const {
    for (size_t k = 0; k < members_.size(); ++k) {
      const Staged& v = staged_[k];
      if (const auto* s = std::get_if<std::string>(&v)) *std::get<std::string*>(members_[k].target) = *s;
      if (const auto* n = std::get_if<int64_t>(&v)) *std::get<int64_t*>(members_[k].target) = *n;
    }
  }

 private:
  // The member a key names: an exact match first, else the first member
  // equal without regard to letter case; -1 when none.
  int lookup(std::string_view key) const {
    for (size_t k = 0; k < members_.size(); ++k) {
      if (members_[k].key == key) return static_cast<int>(k);
    }
    for (size_t k = 0; k < members_.size(); ++k) {
      if (foldEqual(key, members_[k].key)) return static_cast<int>(k);
    }
    return -1;
  }

  const JsonMember* member() const {
    return current_ >= 0 ? &members_[static_cast<size_t>(current_)] : nullptr;
  }

  void remember(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  void notAnObject() { remember("the request must be a JSON object"); }

  // A value of the wrong kind for the current member (none when the key was
  // unknown, which has been reported already).
  void wrongType(std::string_view got) {
    const JsonMember* m = member();
    if (!m) return;
    if (std::holds_alternative<int64_t*>(m->target)) {
      remember(fmt::format("field {} must be a whole number, not {}", quoted(m->key), got));
    } else {
      remember(fmt::format("field {} must be text, not {}", quoted(m->key), got));
    }
  }

  void numberOutOfRange() {
    if (depth_ == 0) {
      notAnObject();
      return;
    }
    if (depth_ != 1) return;
    const JsonMember* m = member();
    if (m && std::holds_alternative<int64_t*>(m->target)) {
      remember(fmt::format("field {} is too large a number", quoted(m->key)));
    } else {
      wrongType("a number");
    }
  }

  std::span<const JsonMember> members_;
  std::vector<Staged> staged_;
  size_t depth_ = 0;   // 0 outside the top-level value, 1 directly in its object
  int current_ = -1;   // member named by the last key at depth 1, or -1
  std::string text_;   // the key, string or number being read
  bool topIsContainer_ = false;
  bool topIsObject_ = false;
  std::optional<std::string> error_;
};

// The reader's text for a syntax error, for a person to read. Boost.JSON
// reports most faults, bad escapes and lone UTF-16 surrogates included, as a
// plain syntax error, so little more can be said honestly.
std::string syntaxText(const json::error_code& ec) {
  if (ec == json::error::too_deep) return "JSON nested too deeply";
  if (ec == json::error::exponent_overflow) return "number too large";
  return "malformed JSON";
}

// The request could not be read: 400 with the reader's text.
bool refuse(Response& w, std::string_view readerText) {
  jsonError(w, 400, std::string("invalid request: ") + std::string(readerText));
  return false;
}

}  // namespace

bool decodeJSON(Response& w, const Request& r, std::initializer_list<JsonMember> members) {
  // The body behaves like a stream that stops after bodyLimit bytes: running
  // out of bytes means the plain end of input, unless the client sent more,
  // in which case it means the limit was hit.
  std::string_view body(r.body.data(), std::min(r.body.size(), bodyLimit));
  constexpr std::string_view tooLarge = "request body too large";

  json::parse_options options;
  options.max_depth = maxNesting;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD in MemberHandler
  json::basic_parser<MemberHandler> parser(options, members);

  // more = true: the parser stops after the first complete value (and the
  // white space after it) instead of insisting that the body end there.
  json::error_code ec;
  size_t used = parser.write_some(true, body.data(), body.size(), ec);
  if (ec) return refuse(w, syntaxText(ec));

  if (!parser.done()) {
    // Every byte went into a value not yet complete, or into white space.
    if (r.bodyTooLarge) return refuse(w, tooLarge);
    if (body.find_first_not_of(" \t\n\r") == std::string_view::npos) return refuse(w, "EOF");
    // A number at the very end completes only once the input is known to end.
    parser.write_some(false, body.data() + body.size(), 0, ec);
    if (ec || !parser.done()) return refuse(w, "unexpected end of JSON input");
    used = body.size();
  }

  const MemberHandler& h = parser.handler();
  if (!h.topIsContainer()) {
    // A top-level literal, number or string ends only at the byte after it,
    // which must be white space or the end of input.
    bool endsAtLastByte = used == 0 || !isJsonSpace(body[used - 1]);
    if (endsAtLastByte && used < body.size()) {
      return refuse(w, fmt::format("invalid character {} after top-level value", quoted(body.substr(used, 1))));
    }
    if (endsAtLastByte && used == body.size() && r.bodyTooLarge) return refuse(w, tooLarge);
  }
  if (const auto& err = h.firstError()) return refuse(w, *err);

  // Only white space may follow, and the body must have ended within the limit.
  if (used != body.size() || r.bodyTooLarge) {
    jsonError(w, 400, "request must contain one JSON object");
    return false;
  }
  if (h.topIsObject()) h.commit();
  return true;
}

std::optional<Error> validateTarget(std::string_view host, int64_t port) {
  std::string_view trimmed = trimSpace(host);
  if (trimmed.empty()) return Error("enter a server address");
  if (trimmed.find("://") != std::string_view::npos || trimmed.find_first_of("/?#") != std::string_view::npos) {
    return Error("enter only the server hostname/IP, not a URL");
  }
  if (port < 1 || port > 65535) return Error("port must be between 1 and 65535");
  return std::nullopt;
}

}  // namespace vellicord::control
