#include "net/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>

#include "log/log.hpp"

namespace wp::net {

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(ioc_)),
      count_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  std::call_once(started_, [this] {
    for (unsigned i = 0; i < count_; ++i) threads_.emplace_back([this] { ioc_.run(); });
  });
}

void Runtime::Stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

Runtime& Runtime::Global() {
  static Runtime* rt = [] {
    auto* r = new Runtime();  // lives for the process; never torn down under running tasks
    r->Start();
    return r;
  }();
  return *rt;
}

void LogException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() != asio::error::operation_aborted) log::Errorf("task ended with an error: %s", std::string(ex.what()));
  } catch (const std::exception& ex) {
    log::Errorf("task ended with an error: %s", std::string(ex.what()));
  } catch (...) {
    log::Errorf("task ended with an unknown error");
  }
}

awaitable<bool> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  co_return !ec;
}

awaitable<bool> WithTimeout(awaitable<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
  co_return r.index() == 0;
}

void AsyncEvent::Set() {
  std::vector<Waiter> ws;
  {
    std::lock_guard l(mu_);
    if (set_) return;
    set_ = true;
    ws.swap(waiters_);
  }
  for (auto& w : ws) asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(error_code{}); });
}

bool AsyncEvent::IsSet() const {
  std::lock_guard l(mu_);
  return set_;
}

void AsyncEvent::cancel_waiter(std::uint64_t id) {
  asio::any_completion_handler<void(error_code)> h;
  asio::any_io_executor ex;
  {
    std::lock_guard l(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        h = std::move(it->handler);
        ex = it->ex;
        waiters_.erase(it);
        break;
      }
    }
  }
  if (h) asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
}

awaitable<error_code> AsyncEvent::Wait() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto [ec] = co_await asio::async_initiate<decltype(use_nothrow), void(error_code)>(
      [this, ex](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock l(mu_);
        if (set_) {
          l.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
          return;
        }
        std::uint64_t id = next_id_++;
        waiters_.push_back(Waiter{asio::any_completion_handler<void(error_code)>(std::move(handler)), ex, id});
        l.unlock();
        if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
      },
      use_nothrow);
  co_return ec;
}

awaitable<bool> AsyncEvent::WaitFor(std::chrono::steady_clock::duration d) {
  auto r = co_await WithTimeout(Wait(), d);
  co_return r.has_value() && !*r;
}

}  // namespace wp::net
