#pragma once
// Message transport over one WebSocket connection: one reader and one writer at a
// time, an orderly close with a close frame, and a keep-alive that pings the peer
// and drops the connection when pongs stop coming.
//
// Every operation may be called from any thread or executor: the WebSocket stream is
// touched only on the connection's strand (the executor of its AnyStream).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/runtime.hpp"
#include "net/stream.hpp"
#include "util/error.hpp"

namespace wp::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::awaitable;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// An open WebSocket connection (client side) over any byte stream.
using WsStream = websocket::stream<net::AnyStream>;

// WebSocket message types (RFC 6455 opcodes).
enum : int {
  TextMessage = 1,
  BinaryMessage = 2,
  CloseMessage = 8,
  PingMessage = 9,
  PongMessage = 10,
};

// Close codes that matter here.
enum : int {
  CloseNormalClosure = 1000,
  CloseGoingAway = 1001,
  CloseNoStatusReceived = 1005,
  CloseAbnormalClosure = 1006,
};

// A close error: the peer's close frame (or the connection's abrupt end, 1006) as an
// Error whose code is the close code in CloseErrorCategory().
const boost::system::error_category& CloseErrorCategory();
Error NewCloseError(int code, std::string_view text = {});
// The close code of err when err itself (not a cause it wraps) is a close error; else 0.
int CloseErrorCode(const Error& err);

// False for end of stream ("EOF") and for close errors 1000, 1001 and 1006; true for
// every other error. Only the error itself is looked at, not what it wraps.
bool IsUnexpectedExtenderTransportError(const Error& err);

// A fixed network address reported as a tunnel's remote end.
class RemoteAddr {
 public:
  RemoteAddr() = default;
  RemoteAddr(std::string network, std::string address) : network_(std::move(network)), address_(std::move(address)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return address_; }

 private:
  std::string network_;
  std::string address_;
};

// Keeps an address with a port as it is and gives one without a port the port "0".
RemoteAddr NewRemoteAddr(std::string network, std::string address);

struct ReadResult {
  int type = 0;
  Bytes data;
  Error err;
};

// A lock that can be held across co_await; waiters get it in arrival order.
class AsyncMutex {
 public:
  explicit AsyncMutex(const net::Executor&) {}
  awaitable<bool> Lock();
  void Unlock();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;  // posts the waiter's completion to its own executor
  };
  template <class H>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(H&& h) : handler(std::move(h)) {}
    void Resume() override { asio::post(std::move(handler)); }
    H handler;
  };
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

class KeepAliveHandler;

class WsTransport : public std::enable_shared_from_this<WsTransport> {
 public:
  // The close frame's write limit and the wait for the peer's answer after it.
  struct CloseTimings {
    Clock::duration write = std::chrono::seconds(1);
    Clock::duration wait = std::chrono::seconds(1);
  };

  WsTransport(WsStream ws, RemoteAddr remote);
  ~WsTransport();
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  // Writes one whole message (text, binary, ping or pong) under the write lock.
  awaitable<Error> WriteMessage(int type, std::span<const std::uint8_t> data);
  awaitable<Error> WriteMessage(int type, std::string_view data);
  // Reads the next whole message under the read lock. The peer's close with code 1000
  // reads as "EOF"; any other close comes back as the close error.
  awaitable<ReadResult> ReadMessage();
  // Sends a close frame, waits briefly for the peer's answer and closes the network
  // connection. A second call fails with the closed connection's error.
  awaitable<Error> Close();

  // Apply to operations started afterwards; a zero time point clears the deadline.
  Error SetReadDeadline(Clock::time_point t);
  Error SetWriteDeadline(Clock::time_point t);

  const RemoteAddr& GetRemoteAddr() const { return remote_; }
  // "host:port" of the local end, or empty when there is none.
  std::string LocalAddr() const { return local_; }

  // Replaces the keep-alive: stops the current one and, for a non-zero interval,
  // starts a new one with that timeout.
  awaitable<void> SetKeepalive(Clock::duration interval);

  // Receives every pong the reader sees (the keep-alive installs itself here).
  void SetPongHandler(std::function<void(std::string_view)> h);

  const net::Executor& executor() const { return ex_; }
  // Shortens the close timings (tests).
  void SetCloseTimings(CloseTimings t) { timings_ = t; }
  // Set once a read has met the peer's close.
  net::AsyncEvent& ClosedSignal() { return closed_; }

 private:
  template <class T>
  awaitable<T> OnStrand(awaitable<T> op);
  static awaitable<Error> DoWrite(std::shared_ptr<WsTransport> self, int type, std::span<const std::uint8_t> data);
  static awaitable<ReadResult> DoRead(std::shared_ptr<WsTransport> self);
  static awaitable<bool> DoStartClose(std::shared_ptr<WsTransport> self, std::shared_ptr<net::AsyncEvent> done);
  static awaitable<void> DoCloseHandshake(std::shared_ptr<WsTransport> self, std::shared_ptr<net::AsyncEvent> done);
  static awaitable<bool> DoCloseNetwork(std::shared_ptr<WsTransport> self);
  void ApplyDeadlines(bool read, bool write);

  net::Executor ex_;  // the connection's strand
  AsyncMutex m_;
  AsyncMutex write_m_;
  AsyncMutex read_m_;
  WsStream ws_;
  RemoteAddr remote_;
  std::string local_;
  std::shared_ptr<KeepAliveHandler> ka_;  // under m_
  net::AsyncEvent closed_;
  CloseTimings timings_;

  std::mutex pong_mu_;
  std::function<void(std::string_view)> pong_handler_;

  std::atomic<Clock::rep> read_deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
  bool close_sent_ = false;  // strand only
  std::atomic<bool> net_closed_{false};
};

std::shared_ptr<WsTransport> NewWsTransport(WsStream ws, RemoteAddr remote);

class KeepAliveHandler : public std::enable_shared_from_this<KeepAliveHandler> {
 public:
  KeepAliveHandler(std::shared_ptr<WsTransport> trans, Clock::duration timeout);
  // Marks the peer as alive; always accepts the pong.
  void pongHandler();
  void Stop();

 private:
  friend std::shared_ptr<KeepAliveHandler> NewKeepAliveHandler(std::shared_ptr<WsTransport>, Clock::duration);
  static awaitable<void> run(std::shared_ptr<KeepAliveHandler> self);

  Clock::duration timeout_;
  std::shared_ptr<WsTransport> trans_;
  std::mutex m_;
  Clock::time_point lastResponse_;
  net::AsyncEvent terminate_;
};

// Installs the pong handler on the transport and starts the ping loop.
std::shared_ptr<KeepAliveHandler> NewKeepAliveHandler(std::shared_ptr<WsTransport> trans, Clock::duration timeout);

}  // namespace wp::wire
