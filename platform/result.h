#pragma once

// What an operation that never throws hands back: housekeeping (discarding, claiming,
// waiting for a lock) and set-up whose failure the caller may ignore. A caller goes on
// whatever happened, but the result still says why the job was not done, so that the cause
// can be logged or shown instead of being lost: the error is kept whole, exactly as it was
// thrown where the call failed (an InstallFailure or a std::system_error with its errno,
// call and path), and the edge turns it into text like any other error. An operation whose
// result must not be ignored says so with [[nodiscard]] on its own declaration.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirelo {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a successful result
  static Result failure(std::exception_ptr cause) { return Result(std::move(cause)); }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  bool has_value() const noexcept { return ok(); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The value; throws the cause when there is none.
  T& value() & {
    if (!value_) std::rethrow_exception(cause_);
    return *value_;
  }

  // Why there is no value; empty for a successful result.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  explicit Result(std::exception_ptr cause) : cause_(std::move(cause)) {}

  std::optional<T> value_;
  std::exception_ptr cause_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  static Result failure(std::exception_ptr cause) {
    Result result;
    result.cause_ = std::move(cause);
    return result;
  }

  bool ok() const noexcept { return !cause_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Runs `body` and turns whatever it throws into a failed result. `body` returns the value
// (nothing for Result<void>).
template <class T, class Body>
Result<T> resultOf(Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<T>) {
      body();
      return Result<void>();
    } else {
      return Result<T>(body());
    }
  } catch (...) {
    return Result<T>::failure(std::current_exception());
  }
}

}  // namespace mirelo
