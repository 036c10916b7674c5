#pragma once
// Loopback WebSocket peers for the transport and dialer tests: a Beast server on
// 127.0.0.1:0 (plain or TLS) running a per-test handler for each connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/runtime.hpp"

namespace wp::wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using net::awaitable;
using net::use_nothrow;

// Runs a coroutine on the runtime and waits for its result from the test thread.
template <class T>
T RunOn(net::Runtime& rt, awaitable<T> op) {
  return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// One server; each accepted connection runs `handler` after the WebSocket handshake.
// The handshake requests are kept for inspection; `set_cookies` go into every answer.
template <class Ws>
class WsServer {
 public:
  using Handler = std::function<awaitable<void>(Ws&)>;

  WsServer(net::Runtime& rt, Handler h, std::shared_ptr<ssl::context> tls = nullptr)
      : rt_(rt), acceptor_(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(h)), tls_(std::move(tls)) {
    net::Spawn(acceptor_.get_executor(), AcceptLoop());
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> set_cookies;

  std::vector<http::request<http::string_body>> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  awaitable<void> AcceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(rt_.context());
      auto [ec, sock] = co_await acceptor_.async_accept(strand, use_nothrow);
      if (ec) co_return;
      net::Spawn(strand, Session(std::move(sock)));
    }
  }

  awaitable<void> Session(tcp::socket sock) {
    std::unique_ptr<Ws> ws;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ws = std::make_unique<Ws>(std::move(sock), *tls_);
      auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_nothrow);
      if (ec) co_return;
    } else {
      ws = std::make_unique<Ws>(std::move(sock));
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(ws->next_layer(), buf, req, use_nothrow);
    if (rec) co_return;
    {
      std::lock_guard l(mu_);
      requests_.push_back(req);
    }
    auto cookies = set_cookies;
    ws->set_option(websocket::stream_base::decorator([cookies](websocket::response_type& res) {
      for (const auto& c : cookies) res.insert(http::field::set_cookie, c);
    }));
    auto [aec] = co_await ws->async_accept(req, use_nothrow);
    if (aec) co_return;
    co_await handler_(*ws);
  }

  net::Runtime& rt_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::shared_ptr<ssl::context> tls_;
  std::mutex mu_;
  std::vector<http::request<http::string_body>> requests_;
};

// Echoes every message back with its type until the connection ends.
template <class Ws>
awaitable<void> Echo(Ws& ws) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, use_nothrow);
    if (ec) co_return;
    ws.binary(ws.got_binary());
    auto [wec, wn] = co_await ws.async_write(buf.data(), use_nothrow);
    if (wec) co_return;
  }
}

// Owns the runtime and the servers; the runtime stops before the servers go, so no
// handler runs on a destroyed server. State a handler shares with the test body
// belongs in shared_ptrs.
class WsFixture : public ::testing::Test {
 protected:
  void SetUp() override { rt.Start(); }
  void TearDown() override {
    rt.Stop();
    servers_.clear();
  }
  template <class Ws>
  WsServer<Ws>& Server(typename WsServer<Ws>::Handler h, std::shared_ptr<ssl::context> tls = nullptr) {
    auto s = std::make_shared<WsServer<Ws>>(rt, std::move(h), std::move(tls));
    servers_.push_back(s);
    return *s;
  }
  template <class T>
  T Run(awaitable<T> op) {
    return RunOn(rt, std::move(op));
  }

  net::Runtime rt{2};

 private:
  std::vector<std::shared_ptr<void>> servers_;
};

}  // namespace wp::wstest
