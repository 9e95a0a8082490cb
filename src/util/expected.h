// Expected<T, E> is std::expected where the standard library has it. The
// fuzz targets are built with clang 14, which cannot compile libstdc++'s
// std::expected; for that build this header supplies a small stand-in with
// the same interface subset. Write `fail(...)` (util/error.h) or
// Unexpected<E>(...), never std::unexpected, so both builds compile.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

#include <expected>

namespace vellicord {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace vellicord

#else

#include <type_traits>
#include <utility>
#include <variant>

namespace vellicord {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class Expected {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_void_v<T> : v_(std::in_place_index<0>) {}
  template <class U = Stored>
    requires(!std::is_void_v<T> && std::is_constructible_v<Stored, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  template <class U = Stored>
  U& operator*() & requires(!std::is_void_v<T>) { return std::get<0>(v_); }
  template <class U = Stored>
  const U& operator*() const& requires(!std::is_void_v<T>) { return std::get<0>(v_); }
  template <class U = Stored>
  U&& operator*() && requires(!std::is_void_v<T>) { return std::get<0>(std::move(v_)); }
  template <class U = Stored>
  U* operator->() requires(!std::is_void_v<T>) { return &std::get<0>(v_); }
  template <class U = Stored>
  const U* operator->() const requires(!std::is_void_v<T>) { return &std::get<0>(v_); }
  template <class U = Stored>
  U& value() & requires(!std::is_void_v<T>) { return std::get<0>(v_); }
  template <class U = Stored>
  const U& value() const& requires(!std::is_void_v<T>) { return std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<Stored, E> v_;
};

}  // namespace vellicord

#endif
