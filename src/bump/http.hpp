#pragma once
// The request/response model the engine and its policy handlers share: a request with
// a streamed body and a context, a response writer, and a handler. Bodies are read
// piece by piece; nothing is held whole unless a handler asks for it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/url.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "net/stream.hpp"
#include "util/error.hpp"

namespace wp::bump {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
template <class T>
using awaitable = asio::awaitable<T>;

// Per-request values and deadline; copied, never shared for writing.
struct Context {
  Clock::time_point deadline{};  // zero: none
  std::map<std::string, std::any, std::less<>> values;

  const std::any* Value(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
};

// A body source. Read gives up to b.size() bytes, and asio::error::eof once the body
// has ended.
class Body {
 public:
  virtual ~Body() = default;
  virtual awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer b) = 0;
  virtual void Close() {}
};

// An in-memory body: the bytes in order, then end-of-data; Close does nothing.
class responseBody final : public Body {
 public:
  explicit responseBody(std::string data) : data_(std::move(data)) {}
  awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer b) override;

 private:
  std::string data_;
  std::size_t off_ = 0;
};

// Reads the rest of a body, discarding it; the first error other than end-of-data.
awaitable<error_code> DrainBody(Body& b);
// Reads a body whole.
awaitable<std::tuple<error_code, std::string>> ReadAll(Body& b);

struct Request {
  std::string method;
  std::string target;            // request-target as it was on the request line
  boost::urls::url url;          // target parsed; origin form gives path and query only
  unsigned version = 11;         // 10 * major + minor
  http::fields header;           // Host is kept in `host`, not here
  std::string host;
  std::int64_t contentLength = 0;  // -1: unknown (chunked)
  std::shared_ptr<Body> body;      // null: no body
  std::string remoteAddr;
  std::shared_ptr<const Context> ctx = std::make_shared<Context>();

  int ProtoMajor() const { return static_cast<int>(version / 10); }
  int ProtoMinor() const { return static_cast<int>(version % 10); }
  std::string Proto() const;
  // A copy with another context; body shared, header copied.
  std::shared_ptr<Request> WithContext(std::shared_ptr<const Context> c) const;
  // Request line and header lines, no body, each without line end.
  std::vector<std::string> HeadLines() const;
};

// Builds a Request from a parsed head.
template <class Fields>
void FillRequestHead(Request& r, const http::request_header<Fields>& h);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::fields& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  virtual awaitable<Result<std::size_t>> Write(std::string_view data) = 0;
  // Name of the concrete type, for error texts.
  virtual std::string TypeName() const = 0;
};

// The raw browser connection taken over from the front-end server, with the bytes
// that server had already read behind the request head.
struct Hijacked {
  net::AnyStream conn;
  std::string buffered;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Fails when the connection can no longer be taken over.
  virtual Result<Hijacked> Hijack() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual awaitable<void> ServeHTTP(ResponseWriter& w, std::shared_ptr<Request> r) = 0;
};

// Puts a host (a name or a bare address, as hostport::Parse gives it) and a port (empty:
// none) into the URL's authority. The texts come from the browser: what a URL cannot
// carry as it is gets percent-escaped; never throws.
void SetURLAuthority(boost::urls::url& u, std::string_view host, std::string_view port);

// Standard reason phrase, or "status code N".
std::string StatusText(int code);

// http.Error form: text/plain body with the text and a line feed.
awaitable<void> WriteError(ResponseWriter& w, std::string_view text, int code);

// Streams a body read by a Beast parser; shared by the front-end server and the tunnel.
template <class Stream, bool isRequest>
class ParserBody final : public Body {
 public:
  using Parser = http::parser<isRequest, http::buffer_body>;
  ParserBody(Stream& s, beast::flat_buffer& buf, std::shared_ptr<Parser> p)
      : s_(s), buf_(buf), p_(std::move(p)) {}
  awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer b) override;
  bool Done() const { return p_->is_done(); }

 private:
  Stream& s_;
  beast::flat_buffer& buf_;
  std::shared_ptr<Parser> p_;
};

}  // namespace wp::bump

#include "bump/http_impl.hpp"
