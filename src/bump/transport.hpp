#pragma once
// The per-session HTTP client for plain requests: connections opened by the session
// dialer, a small idle pool with a lifetime, and a limit on the wait for the head.
#include <boost/asio/strand.hpp>

#include <deque>
#include <functional>
#include <mutex>

#include "bump/http.hpp"

namespace wp::bump {

struct ClientResponse {
  int status = 0;
  unsigned version = 11;
  std::string reason;
  http::fields header;
  std::int64_t contentLength = -1;
  std::shared_ptr<Body> body;  // null: none
  std::vector<std::string> HeadLines() const;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using DialFn = std::function<awaitable<Result<net::AnyStream>>(const Context& ctx, std::string address)>;
  struct Options {
    std::size_t maxIdle = 1;
    Clock::duration idleLifetime = std::chrono::seconds(30);
    Clock::duration expectContinue = std::chrono::seconds(1);
    Clock::duration responseHeaderTimeout = std::chrono::seconds(60);
  };
  Transport(DialFn dial, Options opts) : dial_(std::move(dial)), opts_(opts) {}
  ~Transport();

  // Sends the request (origin form, its Host value) and reads the response head; the
  // body streams from the connection, which returns to the pool once it is read.
  awaitable<Result<std::shared_ptr<ClientResponse>>> RoundTrip(std::shared_ptr<Request> r);
  void CloseIdleConnections();
  std::size_t IdleCount();

  struct persistConn;

 private:
  friend struct persistConn;
  std::shared_ptr<persistConn> takeIdle(const std::string& key);
  void putIdle(std::shared_ptr<persistConn> pc);

  DialFn dial_;
  Options opts_;
  std::mutex mu_;
  std::deque<std::shared_ptr<persistConn>> idle_;
};

}  // namespace wp::bump
