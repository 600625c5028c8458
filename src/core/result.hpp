#pragma once
// A value or an error text. The texts are the ones web content and the log receive, so the error
// side is a plain string rather than an error-code hierarchy.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace core {

struct Error {
  std::string text;
};

inline Error err(std::string text) {
  return Error{std::move(text)};
}

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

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
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

private:
  std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error e) : error_(std::move(e.text)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const {
    assert(!ok_);
    return error_;
  }

private:
  std::string error_;
  bool ok_ = true;
};

using Status = Result<void>;

} // namespace core
