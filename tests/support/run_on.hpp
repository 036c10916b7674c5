#pragma once
// Running coroutines from the test thread: on a private loop until they end, or on a
// runtime's pool while the test thread waits for the value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <utility>

#include "net/runtime.hpp"

namespace wp::testing {

template <class F>
void RunOnStrand(F&& f) {
  boost::asio::io_context ioc;
  std::promise<void> done;
  boost::asio::co_spawn(boost::asio::make_strand(ioc), std::forward<F>(f), [&](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  ioc.run();
  done.get_future().get();
}

// Runs op on a strand of rt's pool and returns its value (or rethrows) on the test thread.
template <class T>
T RunSync(net::Runtime& rt, net::awaitable<T> op) {
  return boost::asio::co_spawn(rt.make_strand(), std::move(op), boost::asio::use_future).get();
}

}  // namespace wp::testing
