#include "net/runtime.hpp"
#include "net/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "support/run_on.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using wp::net::AnyStream;
using wp::net::use_nothrow;
using tcp = asio::ip::tcp;

// A connected loopback pair, both ends bound to one strand.
struct Pair {
  AnyStream a, b;
};

wp::net::awaitable<Pair> Connect() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  auto [ec1] = co_await client.async_connect(acc.local_endpoint(), use_nothrow);
  EXPECT_FALSE(ec1);
  auto [ec2, server] = co_await acc.async_accept(use_nothrow);
  EXPECT_FALSE(ec2);
  co_return Pair{wp::net::MakeTcpStream(std::move(client)), wp::net::MakeTcpStream(std::move(server))};
}

template <class F>
void RunOn(F&& f) {
  wp::testing::RunOnStrand(std::forward<F>(f));
}

TEST(Stream, ReadDeadlineEndsPendingReadAndStreamStaysUsable) {
  RunOn([]() -> wp::net::awaitable<void> {
    auto p = co_await Connect();
    char buf[8];
    p.a.SetReadDeadline(wp::net::Clock::now() + 50ms);
    auto [ec, n] = co_await p.a.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec, asio::error::timed_out);
    EXPECT_EQ(n, 0u);
    // Cleared deadline: the same stream reads normally afterwards.
    p.a.SetReadDeadline(AnyStream::NoDeadline());
    auto [wec, wn] = co_await asio::async_write(p.b, asio::buffer("hi", 2), use_nothrow);
    EXPECT_FALSE(wec);
    auto [ec2, n2] = co_await asio::async_read(p.a, asio::buffer(buf, 2), use_nothrow);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(std::string(buf, n2), "hi");
    // A deadline in the past fails at once.
    p.a.SetReadDeadline(wp::net::Clock::now() - 1s);
    auto [ec3, n3] = co_await p.a.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec3, asio::error::timed_out);
  });
}

TEST(Stream, CloseFromAnotherCoroutineEndsPendingRead) {
  RunOn([]() -> wp::net::awaitable<void> {
    auto p = co_await Connect();
    auto ex = co_await asio::this_coro::executor;
    wp::net::AsyncEvent closed;
    asio::co_spawn(ex, [&]() -> wp::net::awaitable<void> {
      co_await wp::net::SleepFor(20ms);
      p.a.Close();
      p.a.Close();  // harmless twice
      closed.Set();
    }, asio::detached);
    char buf[8];
    auto [ec, n] = co_await p.a.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(p.a.IsOpen());
    co_await closed.Wait();
  });
}

TEST(Stream, OneReaderAndOneWriterAtOnce) {
  RunOn([]() -> wp::net::awaitable<void> {
    auto p = co_await Connect();
    auto ex = co_await asio::this_coro::executor;
    // Echo on b, while a writes 1 MiB and reads it back concurrently.
    asio::co_spawn(ex, [&]() -> wp::net::awaitable<void> {
      std::vector<char> buf(16384);
      for (;;) {
        auto [ec, n] = co_await p.b.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(p.b, asio::buffer(buf.data(), n), use_nothrow);
        if (wec) break;
      }
    }, asio::detached);
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string got(data.size(), '\0');
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> wp::net::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(p.a, asio::buffer(data), use_nothrow);
      EXPECT_FALSE(ec);
    };
    auto reader = [&]() -> wp::net::awaitable<void> {
      auto [ec, n] = co_await asio::async_read(p.a, asio::buffer(got), use_nothrow);
      EXPECT_FALSE(ec);
    };
    co_await (writer() && reader());
    EXPECT_EQ(got, data);
    p.a.Close();
    p.b.Close();
  });
}

TEST(AsyncEvent, ReleasesWaitersAcrossThreadsAndTimesOut) {
  wp::net::Runtime rt(2);
  rt.Start();
  wp::net::AsyncEvent ev;
  std::promise<bool> early, late;
  wp::net::Spawn(rt.make_strand(), [&]() -> wp::net::awaitable<void> { early.set_value(co_await ev.WaitFor(20ms)); });
  EXPECT_FALSE(early.get_future().get());
  wp::net::Spawn(rt.make_strand(), [&]() -> wp::net::awaitable<void> { late.set_value(co_await ev.WaitFor(60s)); });
  ev.Set();
  EXPECT_TRUE(late.get_future().get());
  EXPECT_TRUE(ev.IsSet());
  rt.Stop();
}

using Ch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

wp::net::awaitable<int> ReceiveNotingStrand(std::shared_ptr<Ch> ch, int* onStrand) {
  auto ex = co_await asio::this_coro::executor;
  if (wp::net::IsStrand(ex)) ++*onStrand;
  co_await ch->async_receive(use_nothrow);
  co_return 1;
}

// Timed operations started from the bare two-thread pool: the operation and its timer
// must not complete at once on two threads. Each round races a timer against a send
// that lands at about the same moment; the tool that catches a lost race is a sanitizer.
TEST(WithTimeout, RacesFromTheBarePoolRunOnAStrand) {
  wp::net::Runtime rt(2);
  rt.Start();
  std::promise<int> done;
  wp::net::Spawn(rt.executor(), [&]() -> wp::net::awaitable<void> {
    int onStrand = 0;
    for (int i = 0; i < 300; ++i) {
      auto ex = co_await asio::this_coro::executor;
      auto ch = std::make_shared<Ch>(ex, 0);
      wp::net::Spawn(ex, [ch]() -> wp::net::awaitable<void> {
        co_await ch->async_send(boost::system::error_code{}, use_nothrow);
      });
      co_await wp::net::WithTimeout(ReceiveNotingStrand(ch, &onStrand), std::chrono::microseconds(i % 20));
      ch->close();
    }
    done.set_value(onStrand);
  });
  EXPECT_EQ(done.get_future().get(), 300);
  rt.Stop();
}

}  // namespace
