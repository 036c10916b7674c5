#pragma once
// Error values: a message text plus an optional wrapped cause. A default-constructed
// Error means "no error". Copies share identity, so a fixed error declared once
// (a sentinel) can be recognised with Is() anywhere along a wrap chain.
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace wp {

class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // Wraps `cause`: the message is already formatted (it usually contains the cause's text).
  static Error Wrap(std::string message, Error cause);
  // An I/O error code; end of stream reads "EOF" as callers compare against that text.
  static Error FromCode(const boost::system::error_code& ec);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // "<nil>" for no error, so it can be printed like any value.
  const std::string& message() const;
  const std::string& String() const { return message(); }
  const Error& cause() const;
  const boost::system::error_code& code() const;

  // True when this error or any error it wraps is `target` (same identity), or
  // carries the same non-zero error code.
  bool Is(const Error& target) const;
  bool Is(const boost::system::error_code& ec) const;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an error, as the Go-style "(T, error)" returns of the service.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}                       // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}                     // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const noexcept { return !err; }
  explicit operator bool() const noexcept { return ok(); }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

}  // namespace wp
