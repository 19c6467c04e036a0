// How every fallible operation of the project reports failure: a value or an
// Error, never an exception, a sentinel or an out-parameter. [[nodiscard]], so
// that a failure cannot be ignored by accident. The error keeps the system's
// std::error_code (as the networking library reports it) and says what was
// being done; the text is made only where it is printed (describe() in
// platform.h), because on Windows that takes a system call of its own.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

struct Error {
  std::string operation;  // what failed, e.g. "listen tcp :20000: bind"
  std::error_code code;   // why; none when `operation` says it all (a scripted failure)
  // What the user can do about it, said after the reason: the keys a JSON
  // object may have where one was unknown. Usually none.
  std::string hint = {};
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  // Only when !ok().
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};
