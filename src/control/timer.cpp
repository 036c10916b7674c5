/*
 * Runs an asio steady_timer on a strand and hands its single outcome to the waiter through a
 * one-slot channel; finish lets only the first of expiry, Cancel or Stop take effect.
 */
#include "control/timer.hpp"

namespace wp::control {

// With capacity 1, finish can deliver the outcome with try_send even before anyone waits.
CancellableTimer::CancellableTimer(asio::any_io_executor ex, Duration d)
    : strand_(net::NewStrand(ex)), t_(strand_, d), c_(ex, 1) {}

std::shared_ptr<CancellableTimer> CancellableTimer::New(asio::any_io_executor ex, Duration d) {
  auto t = std::make_shared<CancellableTimer>(std::move(ex), d);
  t->start();
  return t;
}

void CancellableTimer::start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->t_.async_wait([self](net::error_code ec) {
      if (!ec) self->finish(State::Expired);
    });
  });
}

bool CancellableTimer::finish(State s) {
  {
    std::lock_guard l(mu_);
    if (state_ != State::Running) return false;
    state_ = s;
  }
  switch (s) {
    case State::Expired: c_.try_send(net::error_code{}, true); break;
    case State::Cancelled: c_.try_send(net::error_code{}, false); break;
    default: c_.close(); break;  // stopped: the waiter gets nothing and ends
  }
  // The timer is cancelled by a post to its strand, never inline, so Stop and Cancel return
  // without waiting on it.
  if (s != State::Expired) asio::post(strand_, [self = shared_from_this()] { self->t_.cancel(); });
  return true;
}

bool CancellableTimer::Stop() { return finish(State::Stopped); }
bool CancellableTimer::Cancel() { return finish(State::Cancelled); }

bool CancellableTimer::Expired() const {
  std::lock_guard l(mu_);
  return state_ == State::Expired;
}

net::awaitable<std::optional<bool>> CancellableTimer::Wait() {
  auto self = shared_from_this();
  auto [ec, v] = co_await c_.async_receive(net::use_nothrow);
  // Stop closes the channel, so the receive fails and the waiter gets no value.
  if (ec) co_return std::nullopt;
  co_return v;
}

}  // namespace wp::control
