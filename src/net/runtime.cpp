/*
 * Runs one io_context on a thread pool and provides coroutine helpers: exception logging for
 * spawned tasks, cancellable sleep, strand creation, a timer race for void operations, and
 * AsyncEvent. Each AsyncEvent waiter parks on a timer that never expires by itself. Set marks the
 * event and posts a cancel to each live timer, and the woken waiter reads the flag to tell a Set
 * from an outside cancellation.
 */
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
  // Dropping the work guard before stop lets run() return. The calling thread is not joined, since
  // a thread cannot join itself.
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
    // operation_aborted is the normal end of a cancelled task and is not logged.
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

bool IsStrand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::any_io_executor NewStrand(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return NewStrand(s->get_inner_executor());
  return asio::make_strand(ex);
}

namespace {
awaitable<bool> RaceTimerVoid(awaitable<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
  co_return r.index() == 0;
}
}  // namespace

awaitable<bool> WithTimeout(awaitable<void> op, std::chrono::steady_clock::duration d) {
  co_return co_await Serialized(RaceTimerVoid(std::move(op), d));
}

void AsyncEvent::Set() {
  std::vector<std::weak_ptr<asio::steady_timer>> ws;
  {
    std::lock_guard l(mu_);
    if (set_) return;
    set_ = true;
    ws.swap(waiters_);
  }
  for (auto& w : ws) {
    // Each cancel is posted to the timer's own executor; a waiter whose timer is gone is skipped.
    if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

bool AsyncEvent::IsSet() const {
  std::lock_guard l(mu_);
  return set_;
}

awaitable<error_code> AsyncEvent::Wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard l(mu_);
    if (set_) co_return error_code{};
    // Pruning expired entries keeps the list from growing with waiters that already left.
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(timer);
  }
  co_await timer->async_wait(use_nothrow);
  // The timer ends only by cancellation, so the flag decides whether that came from Set or from
  // the waiter's own cancellation.
  if (IsSet()) co_return error_code{};
  co_return asio::error::operation_aborted;
}

awaitable<bool> AsyncEvent::WaitFor(std::chrono::steady_clock::duration d) {
  auto r = co_await WithTimeout(Wait(), d);
  co_return r.has_value() && !*r;
}

}  // namespace wp::net
