#pragma once
// Runs one coroutine on a strand of a private io_context until it ends, rethrowing
// what escaped it: the loop of the stream-level tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <future>
#include <utility>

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

}  // namespace wp::testing
