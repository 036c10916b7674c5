#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0), plain or TLS, for client tests. It runs
// on its own thread; the handler fills the response, or returns false to leave the
// request unanswered (the connection stays open until the server stops).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace wp::testing {

class LoopbackHttpServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Handler = std::function<bool(const Request&, Response&)>;

  explicit LoopbackHttpServer(Handler h, std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : handler_(std::move(h)), tls_(std::move(tls)), acceptor_(ioc_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackHttpServer() {
    ioc_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  unsigned short port() const { return port_; }
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  int connections() const { return connections_.load(); }
  // Closes every connection after its first response, whatever the response says.
  void CloseAfterEachResponse(bool on) { close_after_response_ = on; }
  int requests() const { return requests_.load(); }

 private:
  boost::asio::awaitable<void> Accept() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(ioc_, Session(std::move(sock)), asio::detached);
    }
  }

  boost::asio::awaitable<void> Session(boost::asio::ip::tcp::socket sock) {
    namespace asio = boost::asio;
    if (!tls_) {
      co_await Serve(sock);
      co_return;
    }
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), *tls_);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await Serve(s);
  }

  template <class Stream>
  boost::asio::awaitable<void> Serve(Stream& s) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto tok = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buf;
    for (;;) {
      Request req;
      auto [ec, n] = co_await http::async_read(s, buf, req, tok);
      if (ec) co_return;
      ++requests_;
      Response res{http::status::ok, 11};
      res.keep_alive(req.keep_alive());
      if (!handler_(req, res)) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await forever.async_wait(tok);
        co_return;
      }
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, res, tok);
      if (wec || !res.keep_alive() || close_after_response_) co_return;
    }
  }

  Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> close_after_response_{false};
  std::thread thread_;
};

}  // namespace wp::testing
