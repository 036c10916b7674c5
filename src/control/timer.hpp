#pragma once
// A one-shot timer whose single waiter learns whether it expired or was cancelled.
//
// Stop and Cancel never block and never wait for an I/O thread, so they may be called
// under a lock that the waiter also needs (the credential cache does exactly that).
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "net/runtime.hpp"

namespace wp::control {

namespace asio = boost::asio;

class CancellableTimer : public std::enable_shared_from_this<CancellableTimer> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Starts the timer at once; its completion runs on `ex`.
  static std::shared_ptr<CancellableTimer> New(asio::any_io_executor ex, Duration d);

  // Stops the timer: true when it was still running. The waiter then gets no value.
  bool Stop();
  // As Stop, but the waiter gets false.
  bool Cancel();
  // True once the timer has expired (whatever happened afterwards).
  bool Expired() const;

  // The one value of the timer: true = expired, false = cancelled. Empty when the
  // timer was stopped or the waiting coroutine was cancelled. One waiter at a time.
  net::awaitable<std::optional<bool>> Wait();

  CancellableTimer(asio::any_io_executor ex, Duration d);

 private:
  enum class State { Running, Expired, Cancelled, Stopped };
  void start();
  bool finish(State s);

  mutable std::mutex mu_;
  State state_ = State::Running;
  // The timer's own operations run on this strand only, so a Stop from any thread is safe.
  asio::any_io_executor strand_;
  asio::steady_timer t_;
  net::Channel<bool> c_;
};

inline std::shared_ptr<CancellableTimer> NewCancellableTimer(asio::any_io_executor ex, CancellableTimer::Duration d) {
  return CancellableTimer::New(std::move(ex), d);
}

}  // namespace wp::control
