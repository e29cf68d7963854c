/*
 * Holds either a value (variant index 0) or an error (index 1). `fail` wraps an error in
 * `Unexpected`, which converts to any Result whose E can be built from it, so one `return
 * fail(...)` fits many return types. Accessors assert the state they read. The void form keeps an
 * error and a flag.
 */
#pragma once
// A value or an error, as std::expected would give in C++23. Errors are values across every module
// boundary; the error type is usually the exact sentence the organizer sees.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnock {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
// A literal is stored as a std::string instead of a decayed pointer.
inline Unexpected<std::string> fail(const char* e) { return {std::string(e)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<E, U>>>
  Result(Unexpected<U> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // On an rvalue Result, the value is moved out rather than copied.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { assert(!ok()); return std::get<1>(v_); }
  E& error() { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  // Default-constructed means success; `err_` stays default-constructed.
  Result() = default;
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<E, U>>>
  Result(Unexpected<U> u) : err_(E(std::move(u.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(failed_); return err_; }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace varnock
