// Error values shared by every module.
//
// An Error is a plain text. Where a step fails because of a lower error, the
// text is a fixed lower-case prefix, ": " and the lower error's text, and the
// lower error stays attached as the cause. A system-level error also keeps
// its std::error_code so callers can tell a time-out from other failures.
// Operations return Result<T> (util/expected.h); nothing is thrown across module boundaries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/expected.h"

namespace vellicord {

class Error {
 public:
  explicit Error(std::string text, std::error_code code = {})
      : text_(std::move(text)), code_(code) {}

  // "prefix: <cause text>", keeping the cause (and its code) attached.
  static Error wrap(std::string_view prefix, Error cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.text().size());
    text.append(prefix).append(": ").append(cause.text());
    Error e(std::move(text), cause.code());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error from the operating system: "<what>: <strerror text>".
  static Error fromErrno(std::string_view what, int err) {
    std::error_code code(err, std::system_category());
    std::string text(what);
    if (!text.empty()) text += ": ";
    text += code.message();
    return Error(std::move(text), code);
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  std::error_code code() const { return code_; }

  // True when this error, or the lower error it wraps, is a read or write
  // deadline that passed.
  bool isTimeout() const { return code_ == std::errc::timed_out; }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = Expected<T, Error>;

// The error side of a Result: `return fail("text");` or `return fail(err);`.
inline Unexpected<Error> fail(std::string text) { return Unexpected<Error>(Error(std::move(text))); }
inline Unexpected<Error> fail(Error e) { return Unexpected<Error>(std::move(e)); }

}  // namespace vellicord
