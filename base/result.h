#pragma once

// Result<T>: a value or an error, with the surface of std::expected<T, base::Error>.
// (clang 14 cannot compile libstdc++'s <expected>, and the sanitizer builds use clang 14.)

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "return base::Error directly");

 public:
  // A failure. The error must not be null.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {  // NOLINT
    assert(std::get<1>(v_));
  }
  // The exclusions come first: for a T constructible from anything (std::any), asking whether
  // T is constructible from a Result would ask about this constructor again.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::nullptr_t> &&
           std::is_constructible_v<T, U&&>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; the null error when there is a value.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
