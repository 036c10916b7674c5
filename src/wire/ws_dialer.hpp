#pragma once
// The WebSocket dialer that the control connection and the extender connections
// share: ws:// or wss:// with TLS trusting only the given PEM roots (TLS 1.2 or
// later, server name indication and name verification), one time limit over the whole
// opening (TCP, proxy CONNECT, TLS and WebSocket handshakes), extra request headers,
// no subprotocol, no compression, and the HTTP proxy named by the environment.
#include <boost/beast/http/fields.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/tlsconfig.hpp"
#include "wire/ws_transport.hpp"

namespace wp::wire {

namespace http = beast::http;

// The proxy variables of the process environment: HTTPS_PROXY for wss, HTTP_PROXY for
// ws, NO_PROXY for the exceptions (upper case first, then lower case).
struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyEnvironment FromEnvironment();

  struct Proxy {
    std::string host;  // without brackets
    std::string port;
    std::string user, password;  // from the URL's user information
  };
  // The proxy for a target: scheme "ws" or "wss", host without brackets, port. None
  // for a direct connection: no variable, a NO_PROXY match, or a "localhost" or
  // loopback target. A variable that is not a usable http:// URL is an error.
  Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
};

// The open connection and the server's handshake answer (its Set-Cookie headers).
struct WsDialResult {
  explicit WsDialResult(net::AnyStream s) : ws(std::move(s)) {}
  WsStream ws;
  websocket::response_type response;
};

class WsDialer {
 public:
  struct Options {
    std::string root_cas_pem;  // the only trusted roots; may be empty for ws:// only
    bool insecure = false;     // accept any server certificate
    Clock::duration handshake_timeout{};  // 0 or less: 10 seconds
    std::optional<ProxyEnvironment> proxy;  // none: read the environment in New
    net::Executor executor;                 // none: the global runtime
  };

  // Fails when root_cas_pem is not empty but holds no certificate.
  static Result<std::shared_ptr<WsDialer>> New(Options opts);

  // Opens a WebSocket connection to url on a strand of its own. `headers` are added to
  // the handshake request (a Cookie, for example).
  awaitable<Result<std::unique_ptr<WsDialResult>>> Dial(std::string url, http::fields headers = {}) const;

  Clock::duration HandshakeTimeout() const { return timeout_; }

 private:
  WsDialer() = default;
  awaitable<Result<std::unique_ptr<WsDialResult>>> DialOnStrand(std::string url, http::fields headers) const;

  tlsconfig::ContextPtr tls_;  // null when no roots and not insecure
  Clock::duration timeout_{};
  ProxyEnvironment proxy_;
  net::Executor ex_;
};

}  // namespace wp::wire
