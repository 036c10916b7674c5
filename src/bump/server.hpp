#pragma once
// A small HTTP/1.1 server loop in front of the engine: read-header and write limits,
// keep-alive without an idle limit, and take-over of the raw connection (CONNECT).
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "bump/http.hpp"

namespace wp::bump {

struct ServerOptions {
  std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::hours(8);
};

// Serves one browser connection until it ends or a handler takes it over. Runs on the
// connection's own strand (the executor of `conn`).
awaitable<void> ServeConn(net::AnyStream conn, std::shared_ptr<Handler> h, ServerOptions opts);

// Accepts until the acceptor is closed; each connection on a strand of its own.
awaitable<void> Serve(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Handler> h, ServerOptions opts);

}  // namespace wp::bump
