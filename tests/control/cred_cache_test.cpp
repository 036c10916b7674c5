#include "control/cred_cache.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/run_on.hpp"

namespace wp::control {
namespace {

using namespace std::chrono_literals;

using wp::testing::RunSync;

TEST(CancellableTimer, ValueOnExpiryCancelAndStop) {
  net::Runtime rt(2);
  rt.Start();

  auto expired = NewCancellableTimer(rt.executor(), 5ms);
  EXPECT_EQ(RunSync(rt, expired->Wait()), std::optional<bool>(true));
  // Too late to cancel: no effect, and the value already delivered stands.
  EXPECT_FALSE(expired->Cancel());
  EXPECT_FALSE(expired->Stop());
  EXPECT_TRUE(expired->Expired());

  auto cancelled = NewCancellableTimer(rt.executor(), 1h);
  std::promise<std::optional<bool>> got;
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> { got.set_value(co_await cancelled->Wait()); });
  EXPECT_TRUE(cancelled->Cancel());
  EXPECT_FALSE(cancelled->Cancel());
  EXPECT_FALSE(cancelled->Stop());
  EXPECT_EQ(got.get_future().get(), std::optional<bool>(false));

  // A cancel before anyone waits is kept for the waiter.
  auto early = NewCancellableTimer(rt.executor(), 1h);
  EXPECT_TRUE(early->Cancel());
  EXPECT_EQ(RunSync(rt, early->Wait()), std::optional<bool>(false));

  // Stop: no value at all; the waiter ends instead of hanging.
  auto stopped = NewCancellableTimer(rt.executor(), 1h);
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Cancel());
  EXPECT_EQ(RunSync(rt, stopped->Wait()), std::nullopt);
  EXPECT_FALSE(stopped->Expired());
}

TEST(CancellableTimer, CancelUnderALockTheWaiterNeeds) {
  net::Runtime rt(1);  // a single I/O thread: a blocking Cancel would deadlock here
  rt.Start();
  std::mutex mu;
  auto t = NewCancellableTimer(rt.executor(), 1h);
  std::promise<bool> got;
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> {
    auto v = co_await t->Wait();
    std::lock_guard l(mu);
    got.set_value(v.value_or(true));
  });
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(t->Cancel());
  }
  EXPECT_FALSE(got.get_future().get());
}

WebServiceObject Obj(std::string address, std::string rand = "", std::string hostname = "") {
  WebServiceObject o;
  o.Address = std::move(address);
  o.RandomKey = std::move(rand);
  o.Hostname = std::move(hostname);
  return o;
}

TEST(CredCache, CredentialsAreStoredWithHostnamesAndHandedOutAsCopies) {
  net::Runtime rt(1);
  CredCache cache(rt.executor());
  auto [none, found] = cache.GetCredentials("s1");
  EXPECT_FALSE(found);
  EXPECT_TRUE(none.empty());

  cache.SetCredentials("s1", {Obj("https://a.example.test:8443/x", "r1", "https://stale.example.test"),
                              Obj("http://b.example.test", "r2")});
  auto [list, ok] = cache.GetCredentials("s1");
  ASSERT_TRUE(ok);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Hostname, "https://a.example.test");
  EXPECT_EQ(list[1].Hostname, "http://b.example.test");

  list[0].Password = "changed by the caller";
  list.pop_back();
  auto again = cache.GetCredentials("s1").first;
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Password, "");

  cache.SetCredentials("s1", {Obj("https://c.example.test/")});
  EXPECT_EQ(cache.GetCredentials("s1").first.size(), 1u);
  cache.ClearCredentials("s1");
  EXPECT_FALSE(cache.GetCredentials("s1").second);
  cache.ClearCredentials("unknown");  // no error
}

// Polls until cond holds; the removal runs on the runtime's threads.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(CredCache, CloseClearsListsAtOnceAndMappingsLater) {
  net::Runtime rt(2);
  rt.Start();
  CredCache cache(rt.executor(), 50ms);
  cache.SetCredentials("s1", {Obj("https://a.example.test/")});
  cache.AddSession("svc-1", "s1");
  cache.AddExtenderRoute("s1", "ext-a");

  cache.ClearCredentials("s1");
  cache.RemoveSession("s1");
  cache.RemoveExtenderRoute("s1");
  EXPECT_FALSE(cache.GetCredentials("s1").second);
  EXPECT_EQ(cache.GetServiceID("s1"), "svc-1");
  EXPECT_EQ(cache.GetExtenderRoute("s1"), "ext-a");

  EXPECT_TRUE(Eventually([&] { return cache.GetServiceID("s1").empty() && cache.GetExtenderRoute("s1").empty(); }));
  cache.RemoveSession("never-added");  // no error
  cache.RemoveExtenderRoute("never-added");
}

TEST(CredCache, SecondRemovalDoesNotRestartTheDelay) {
  asio::io_context ioc;  // run by hand: nothing happens between the steps below
  CredCache cache(ioc.get_executor(), 100ms);
  cache.AddSession("svc-1", "s1");
  cache.RemoveSession("s1");
  std::this_thread::sleep_for(120ms);
  cache.RemoveSession("s1");  // must not start a new 100 ms delay
  ioc.poll();
  EXPECT_EQ(cache.GetServiceID("s1"), "");
}

TEST(CredCache, ReAddWithinTheDelayKeepsTheEntry) {
  net::Runtime rt(2);
  rt.Start();
  ::testing::internal::CaptureStderr();
  CredCache cache(rt.executor(), 30ms);
  cache.AddSession("svc-1", "s1");
  cache.AddExtenderRoute("s1", "ext-a");
  cache.RemoveSession("s1");
  cache.RemoveExtenderRoute("s1");
  cache.AddSession("svc-2", "s1");
  cache.AddExtenderRoute("s1", "ext-b");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(cache.GetServiceID("s1"), "svc-2");
  EXPECT_EQ(cache.GetExtenderRoute("s1"), "ext-b");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Deleting service mapping"), std::string::npos) << err;

  // A fresh removal after the re-add works as usual.
  cache.RemoveSession("s1");
  EXPECT_TRUE(Eventually([&] { return cache.GetServiceID("s1").empty(); }));
}

// The removal task of a timer that has already fired must not delete an entry that was
// added again meanwhile. Stepping a private io_context one handler at a time and
// re-adding after every step covers each point of that race.
TEST(CredCache, ReAddAfterTheTimerFiredStillWins) {
  for (int steps = 0; steps < 40; ++steps) {
    asio::io_context ioc;
    CredCache cache(ioc.get_executor(), 1ms);
    cache.AddSession("svc-1", "s1");
    cache.AddExtenderRoute("s1", "ext-a");
    cache.RemoveSession("s1");
    cache.RemoveExtenderRoute("s1");
    std::this_thread::sleep_for(5ms);
    int ran = 0;
    while (ran < steps && ioc.poll_one()) ++ran;
    bool gone = cache.GetServiceID("s1").empty();
    cache.AddSession("svc-2", "s1");
    cache.AddExtenderRoute("s1", "ext-b");
    ioc.poll();
    EXPECT_EQ(cache.GetServiceID("s1"), "svc-2") << "after " << ran << " handlers";
    EXPECT_EQ(cache.GetExtenderRoute("s1"), "ext-b") << "after " << ran << " handlers";
    if (gone) break;  // every later step only re-adds to an empty cache
  }
}

TEST(CredCache, EmptyExtenderRoute) {
  net::Runtime rt(1);
  CredCache cache(rt.executor());
  cache.AddExtenderRoute("s1", "ext-a");
  cache.RemoveExtenderRoute("s1");  // pending removal is cancelled by the empty re-add
  cache.AddExtenderRoute("s1", "");
  EXPECT_EQ(cache.GetExtenderRoute("s1"), "");
  cache.AddExtenderRoute("s2", "");
  EXPECT_EQ(cache.GetExtenderRoute("s2"), "");
  cache.AddExtenderRoute("s2", "ext-c");
  EXPECT_EQ(cache.GetExtenderRoute("s2"), "ext-c");
  EXPECT_EQ(cache.GetServiceID("s2"), "");
}

}  // namespace
}  // namespace wp::control
