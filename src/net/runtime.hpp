#pragma once
// The I/O runtime: one io_context on a small thread pool, coroutine helpers, and the
// async event and one-slot channel that stand in for condition waits and one-slot
// queues. Nothing here blocks an I/O thread.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace wp::net {

namespace asio = boost::asio;
using boost::system::error_code;
template <class T>
using awaitable = asio::awaitable<T>;

// Completion token for the data path: errors come back as values.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ioc_; }
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(ioc_); }
  // Starts the pool (idempotent); Stop() ends it and joins the threads.
  void Start();
  void Stop();

  // The process-wide runtime, started on first use.
  static Runtime& Global();

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  unsigned count_;
  std::once_flag started_;
};

// Completion handler for co_spawn that logs an escaped exception instead of dropping it.
void LogException(std::exception_ptr e);

namespace detail {
// Keeps the callable in this coroutine's own frame for as long as its coroutine runs:
// g++ 12 mishandles lambda captures when co_spawn is handed the lambda itself.
template <class F>
awaitable<void> RunHolding(F fn) {
  co_await fn();
}
}  // namespace detail

// Spawns a coroutine on the given executor with exception logging.
template <class Ex, class F>
void Spawn(const Ex& ex, F&& f) {
  if constexpr (std::is_same_v<std::decay_t<F>, awaitable<void>>) {
    asio::co_spawn(ex, std::forward<F>(f), [](std::exception_ptr e) { LogException(e); });
  } else {
    asio::co_spawn(ex, detail::RunHolding(std::decay_t<F>(std::forward<F>(f))),
                   [](std::exception_ptr e) { LogException(e); });
  }
}

// Sleeps on the current coroutine's executor; ends early (false) when cancelled.
awaitable<bool> SleepFor(std::chrono::steady_clock::duration d);

bool IsStrand(const asio::any_io_executor& ex);
// A fresh strand over the pool beneath ex, never nested inside ex's own strand.
asio::any_io_executor NewStrand(const asio::any_io_executor& ex);

// Runs op on a strand: the caller's when it has one, else a fresh one. The branches of
// `||` and `&&` complete on the coroutine's executor; on a bare multi-threaded pool two
// of them can complete at once and race on the group's cancellation signals.
template <class T>
awaitable<T> Serialized(awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  if (IsStrand(ex)) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(NewStrand(ex), std::move(op), asio::use_awaitable);
}

namespace detail {
template <class T>
awaitable<std::optional<T>> RaceTimer(awaitable<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}
}  // namespace detail

// Runs op with a time limit; the result is empty when the limit came first (op is
// then cancelled).
template <class T>
awaitable<std::optional<T>> WithTimeout(awaitable<T> op, std::chrono::steady_clock::duration d) {
  co_return co_await Serialized(detail::RaceTimer(std::move(op), d));
}
awaitable<bool> WithTimeout(awaitable<void> op, std::chrono::steady_clock::duration d);

// A latch-like event: Set() releases every current and future waiter. Safe from any
// thread; waiters resume on their own executors.
class AsyncEvent {
 public:
  void Set();
  bool IsSet() const;
  // Returns when set, or with operation_aborted when the waiter is cancelled.
  awaitable<error_code> Wait();
  // Same, with a time limit: false on time-out.
  awaitable<bool> WaitFor(std::chrono::steady_clock::duration d);

 private:
  // Each waiter parks on a timer of its own executor; Set() posts a cancel to it,
  // so no timer is touched from a foreign thread.
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
};

// A channel of capacity one (or more), usable across strands and threads.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

}  // namespace wp::net
