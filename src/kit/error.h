// Errors as values: the agent's functions return an Error (or a Result<T>)
// beside their results instead of throwing. An empty Error means success.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace bm::kit {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message, int code = 0)
      : state_(std::make_shared<State>(State{std::move(message), code})) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The text of the error; empty when there is none.
  const std::string& message() const;
  // A code that callers may branch on (errno, a server's error code, ...); 0 when not set.
  int code() const { return state_ ? state_->code : 0; }

 private:
  struct State {
    std::string message;
    int code;
  };
  std::shared_ptr<const State> state_;
};

inline const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

// An error from errno (or an explicit errno value) with a context prefix: "<context>: <strerror>".
Error ErrnoError(const std::string& context, int err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT(implicit)
  Result(Error err) : v_(std::move(err)) {}        // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace bm::kit
