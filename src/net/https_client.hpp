#pragma once
// The service's HTTP(S) client: Beast over AnyStream, coroutines, no proxy ever.
//
//   auto client = wp::https::NewHttpsClient();            // null when TLS settings fail
//   auto r = co_await client->Get("https://host/status", {{"Accept", "*/*"}});
//   if (!r.ok()) ... r.err.message() ...
//   r.value.status, r.value.body, r.value.SetCookies()
//
// One call is one exchange including redirects, bounded by one time limit. Redirects
// are always followed (and logged); idle connections are pooled per host and TLS
// context, 128 idle in total, tls.max_conns_per_host connections (busy or idle) per host.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/tlsconfig.hpp"
#include "util/error.hpp"

namespace wp::https {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kDefaultTimeout{60};
inline constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxIdleConns = 128;

struct Request {
  http::verb method = http::verb::get;
  std::string url;
  Headers headers;   // added as given; Host is set from the URL unless given here
  std::string body;  // sent with Content-Length when not empty (or when the method has a body)
};

struct Response {
  unsigned status = 0;
  std::string reason;
  http::fields headers;  // every header line, repeated names included
  std::string body;
  std::string url;  // the URL that gave this response, after redirects

  // Every Set-Cookie header value, in order.
  std::vector<std::string> SetCookies() const;
  // The first value of a header, empty when absent.
  std::string Header(std::string_view name) const;
};

struct CallOptions {
  // The limit for the whole exchange, redirects included; zero or less: the default.
  std::chrono::steady_clock::duration timeout = kDefaultTimeout;
  // TLS settings of this call (see tlsconfig::ClientContext); null: the client's own.
  tlsconfig::ContextPtr tls;
  // Sends "Connection: close" and does not keep the connection.
  bool close_connection = false;
  std::size_t body_limit = kDefaultBodyLimit;
};

struct Limits {
  std::size_t max_idle_total = kMaxIdleConns;
  std::size_t max_conns_per_host = 64;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `tls` is used for https:// URLs of calls that bring no TLS settings of their own.
  explicit Client(tlsconfig::ContextPtr tls, Limits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs on the caller's executor. Errors read `<Method> "<url>": <cause>`.
  boost::asio::awaitable<Result<Response>> Do(Request req, CallOptions opts = {});
  boost::asio::awaitable<Result<Response>> Get(std::string url, Headers headers = {}, CallOptions opts = {});

  // Closes every idle pooled connection.
  void CloseIdleConnections();
  std::size_t IdleConnections() const;

  const tlsconfig::ContextPtr& tls() const { return tls_; }

  // Internal: the connection pool and a pooled connection.
  struct Pool;
  struct Conn;

 private:
  tlsconfig::ContextPtr tls_;
  std::shared_ptr<Pool> pool_;
};

// A client with the settings' TLS configuration; null (after logging the error) when
// that cannot be built.
std::shared_ptr<Client> NewHttpsClient();

// Logs a redirect and the chain before it (oldest first); always allows it.
bool redirectPolicyFN(http::verb method, std::string_view url, const std::vector<std::string>& via);

}  // namespace wp::https
