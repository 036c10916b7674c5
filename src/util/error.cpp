/*
 * Error is a shared handle to an immutable message, an optional cause and an optional system code.
 * A default Error has no impl and means success. Wrap links errors into a cause chain, and Is
 * walks that chain, comparing either identity or code.
 */
#include "util/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace wp {

struct Error::Impl {
  std::string message;
  Error cause;
  boost::system::error_code code;
};

Error Error::New(std::string message) { return Error(std::make_shared<Impl>(Impl{std::move(message), {}, {}})); }

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<Impl>(Impl{std::move(message), std::move(cause), {}}));
}

// A zero code gives a null Error. Common asio codes get fixed short texts, and any other code uses
// its system message.
Error Error::FromCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  std::string text;
  if (ec == boost::asio::error::eof)
    text = "EOF";
  else if (ec == boost::asio::ssl::error::stream_truncated)
    text = "unexpected EOF";
  else if (ec == boost::asio::error::operation_aborted)
    text = "operation aborted";
  else if (ec == boost::asio::error::timed_out)
    text = "i/o timeout";
  else
    text = ec.message();
  return Error(std::make_shared<Impl>(Impl{std::move(text), {}, ec}));
}

// The accessors are usable on a null Error, returning static placeholders instead of touching a
// missing impl.
const std::string& Error::message() const {
  static const std::string nil = "<nil>";
  return impl_ ? impl_->message : nil;
}

const Error& Error::cause() const {
  static const Error none;
  return impl_ ? impl_->cause : none;
}

const boost::system::error_code& Error::code() const {
  static const boost::system::error_code none;
  return impl_ ? impl_->code : none;
}

// Identity is the impl pointer, so two New calls with the same text never match each other. A
// target carrying a code also matches any link with an equal code, and a null target matches only
// a null Error.
bool Error::Is(const Error& target) const {
  if (!target) return !impl_;
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e->impl_ == target.impl_) return true;
    if (target.code() && e->code() == target.code()) return true;
  }
  return false;
}

// A null Error matches no code at all, because the loop never runs.
bool Error::Is(const boost::system::error_code& ec) const {
  for (const Error* e = this; *e; e = &e->cause())
    if (e->code() == ec) return true;
  return false;
}

}  // namespace wp
