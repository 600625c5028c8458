#pragma once
// A value or an error text. The texts are the ones web content and the log receive, so the error
// side is a plain string rather than an error-code hierarchy.
#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// What a caller may branch on; the text is what is shown, and never branched on.
enum class ErrorKind {
  Other,
  Closed, // the thing written to (a track, a connection) is gone for good
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

inline Error err(std::string text) {
  return Error{std::move(text)};
}
inline Error err(std::string text, ErrorKind kind) {
  return Error{std::move(text), kind};
}

template <class T> class Result;

namespace detail {
template <class R> struct IsResult : std::false_type {};
template <class U> struct IsResult<Result<U>> : std::true_type {};
} // namespace detail

template <class T> class [[nodiscard]] Result {
public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  // A value of another type that converts (a derived pointer, a string literal).
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !detail::IsResult<std::remove_cvref_t<U>>::value && std::is_convertible_v<U&&, T>)
      Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  ErrorKind error_kind() const {
    assert(!ok());
    return std::get<1>(v_).kind;
  }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // f(T) -> Result<U>: runs on a value, passes an error through.
  template <class F> auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (!ok()) return std::move(*this).take_error();
    return std::forward<F>(f)(std::move(*this).value());
  }
  // f(T) -> U: maps a value, passes an error through.
  template <class F> auto transform(F&& f) && -> Result<std::invoke_result_t<F, T&&>> {
    if (!ok()) return std::move(*this).take_error();
    return std::forward<F>(f)(std::move(*this).value());
  }

private:
  std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error e) : error_(std::move(e)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const {
    assert(!ok_);
    return error_.text;
  }
  ErrorKind error_kind() const {
    assert(!ok_);
    return error_.kind;
  }
  Error take_error() && {
    assert(!ok_);
    return std::move(error_);
  }

  template <class F> auto and_then(F&& f) && -> std::invoke_result_t<F> {
    if (!ok_) return std::move(*this).take_error();
    return std::forward<F>(f)();
  }

private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

} // namespace core

#define ORU_CONCAT_INNER(a, b) a##b
#define ORU_CONCAT(a, b) ORU_CONCAT_INNER(a, b)

// ORU_TRY(step()): returns the step's error from the enclosing function (which returns any
// Result), or goes on.
#define ORU_TRY(expr)                                                                              \
  do {                                                                                             \
    if (auto oru_try_result_ = (expr); !oru_try_result_)                                           \
      return std::move(oru_try_result_).take_error();                                              \
  } while (0)

// ORU_TRY_PREFIX("reading x: ", step()): the same, with a prefix before the error's text.
#define ORU_TRY_PREFIX(prefix, expr)                                                               \
  do {                                                                                             \
    if (auto oru_try_result_ = (expr); !oru_try_result_)                                           \
      return ::core::Error{std::string(prefix) + oru_try_result_.error()};                         \
  } while (0)

// ORU_TRY_ASSIGN(auto x, step()): declares (or assigns) x from the step's value, or returns its
// error.
#define ORU_TRY_ASSIGN(lhs, expr) ORU_TRY_ASSIGN_IMPL(ORU_CONCAT(oru_try_, __LINE__), lhs, expr)
#define ORU_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                                        \
  auto tmp = (expr);                                                                               \
  if (!tmp) return std::move(tmp).take_error();                                                    \
  lhs = std::move(tmp).value()
