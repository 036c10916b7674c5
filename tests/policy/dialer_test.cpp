#include "policy/dialer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "control/cred_cache.hpp"
#include "control/keys.hpp"
#include "policy/icap_server_params.hpp"

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wp::net::use_nothrow;
using wp::Result;
using namespace std::chrono_literals;

template <class F>
auto RunCo(F&& f) {
  asio::io_context ioc;
  using T = typename decltype(f())::value_type;
  std::promise<T> p;
  asio::co_spawn(asio::make_strand(ioc), std::forward<F>(f), [&](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  ioc.run();
  return p.get_future().get();
}

// An echo target: answers "pong:" and what it read.
wp::net::awaitable<void> EchoOnce(tcp::acceptor& acc) {
  auto [ec, s] = co_await acc.async_accept(use_nothrow);
  if (ec) co_return;
  char buf[64];
  auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
  std::string out = "pong:" + std::string(buf, n);
  co_await asio::async_write(s, asio::buffer(out), use_nothrow);
}

// A scripted upstream proxy: reads the CONNECT head (and records it), answers
// `answer`, then relays to the target when the answer was 200.
struct FakeConnectProxy {
  std::string seenHead;
  wp::net::awaitable<void> Serve(tcp::acceptor& acc, std::string answer, tcp::endpoint target) {
    auto [ec, s] = co_await acc.async_accept(use_nothrow);
    if (ec) co_return;
    std::string buf;
    auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", use_nothrow);
    if (rec) co_return;
    seenHead = buf.substr(0, n);
    co_await asio::async_write(s, asio::buffer(answer), use_nothrow);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) co_return;
    tcp::socket t(s.get_executor());
    co_await t.async_connect(target, use_nothrow);
    char b[64];
    auto [r1, n1] = co_await s.async_read_some(asio::buffer(b), use_nothrow);
    co_await asio::async_write(t, asio::buffer(b, n1), use_nothrow);
    auto [r2, n2] = co_await t.async_read_some(asio::buffer(b), use_nothrow);
    co_await asio::async_write(s, asio::buffer(b, n2), use_nothrow);
  }
};

// A SOCKS5 proxy that accepts user/password "alice"/"s3cret" and records the target.
struct FakeSocks {
  std::string seenHost;
  int seenPort = 0;
  wp::net::awaitable<void> Serve(tcp::acceptor& acc, tcp::endpoint target) {
    auto [ec, s] = co_await acc.async_accept(use_nothrow);
    if (ec) co_return;
    unsigned char g[4];
    co_await asio::async_read(s, asio::buffer(g, 2), use_nothrow);
    co_await asio::async_read(s, asio::buffer(g + 2, g[1]), use_nothrow);
    co_await asio::async_write(s, asio::buffer("\x05\x02", 2), use_nothrow);
    unsigned char v, ul;
    co_await asio::async_read(s, asio::buffer(&v, 1), use_nothrow);
    co_await asio::async_read(s, asio::buffer(&ul, 1), use_nothrow);
    std::string user(ul, '\0');
    co_await asio::async_read(s, asio::buffer(user), use_nothrow);
    unsigned char pl;
    co_await asio::async_read(s, asio::buffer(&pl, 1), use_nothrow);
    std::string pass(pl, '\0');
    co_await asio::async_read(s, asio::buffer(pass), use_nothrow);
    bool ok = user == "alice" && pass == "s3cret";
    co_await asio::async_write(s, asio::buffer(ok ? "\x01\x00" : "\x01\x01", 2), use_nothrow);
    if (!ok) co_return;
    unsigned char h[5];
    co_await asio::async_read(s, asio::buffer(h), use_nothrow);
    std::string host(h[4], '\0');
    co_await asio::async_read(s, asio::buffer(host), use_nothrow);
    unsigned char p[2];
    co_await asio::async_read(s, asio::buffer(p), use_nothrow);
    seenHost = host;
    seenPort = p[0] << 8 | p[1];
    co_await asio::async_write(s, asio::buffer(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)), use_nothrow);
    tcp::socket t(s.get_executor());
    co_await t.async_connect(target, use_nothrow);
    char b[64];
    auto [r1, n1] = co_await s.async_read_some(asio::buffer(b), use_nothrow);
    co_await asio::async_write(t, asio::buffer(b, n1), use_nothrow);
    auto [r2, n2] = co_await t.async_read_some(asio::buffer(b), use_nothrow);
    co_await asio::async_write(s, asio::buffer(b, n2), use_nothrow);
  }
};

wp::net::awaitable<std::string> PingThrough(wp::net::AnyStream s) {
  co_await asio::async_write(s, asio::buffer("ping", 4), use_nothrow);
  std::string got(9, '\0');
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), use_nothrow);
  s.Close();
  co_return got.substr(0, n);
}

tcp::endpoint Loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

TEST(ConnectDialer, ConstructionErrors) {
  auto direct = std::make_shared<wp::policy::directDialer>();
  struct Case {
    std::string url;
    bool tls;
    std::string error;
  } cases[] = {
      {"", false, "missing http connect proxy url"},
      {"https://p.test:1", false, "http connect proxy url contains unexpected scheme https"},
      {"http://p.test:1", true, "https connect proxy url contains unexpected scheme http"},
      {"http://p.test", false, "http connect proxy url contains no port"},
      {"http://:8080", false, "http connect proxy url contains no host"},
  };
  for (const auto& c : cases) {
    auto r = wp::policy::createConnectDialer(c.url, direct, c.tls);
    EXPECT_EQ(r.err.message(), c.error) << c.url;
  }
  EXPECT_EQ(wp::policy::proxyFromURL("ftp://p.test:21", direct).err.message(), "proxy: unknown scheme: ftp");
  // A URL that does not parse never carries its password into the error text.
  auto bad = wp::policy::proxyFromURL("http://alice:s3cr%zzet@p.test:1", direct);
  EXPECT_NE(bad.err.message().find("alice:xxxxx@p.test"), std::string::npos) << bad.err.message();
  EXPECT_EQ(bad.err.message().find("s3cr"), std::string::npos);
  EXPECT_EQ(wp::policy::redactedURLText("socks5://p.test:1"), "socks5://p.test:1");
  auto ok = wp::policy::createConnectDialer("http://alice:p%40ss@[::1]:3128", direct, false);
  ASSERT_TRUE(ok.ok());
  auto* d = dynamic_cast<wp::policy::httpConnectDialer*>(ok->get());
  EXPECT_EQ(d->String(), "http://[::1]:3128");
  EXPECT_EQ(d->auth, wp::control::Base64Encode("alice:p%40ss"));
}

TEST(ConnectDialer, TunnelsAndRefusals) {
  struct Case {
    std::string answer;
    std::string error;  // empty: the tunnel carries bytes
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "connect failed with status 407 Proxy Authentication Required"},
      {"HTTP/1.1 200 OK\r\n\r\nearly", "server sent data left in receive buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeConnectProxy proxy;
    auto result = RunCo([&]() -> wp::net::awaitable<Result<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor target(ex, Loopback()), pacc(ex, Loopback());
      asio::co_spawn(ex, EchoOnce(target), asio::detached);
      asio::co_spawn(ex, proxy.Serve(pacc, c.answer, target.local_endpoint()), asio::detached);
      auto d = wp::policy::createHttpConnectDialer(
          "http://bob:pw@127.0.0.1:" + std::to_string(pacc.local_endpoint().port()),
          std::make_shared<wp::policy::directDialer>());
      auto conn = co_await (*d)->DialContext(wp::bump::Context{}, "tcp", "target.test:443");
      Result<std::string> out = conn.err;
      if (conn) out = co_await PingThrough(*conn);
      target.close();
      pacc.close();
      co_return out;
    });
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.err.message();
      EXPECT_EQ(*result, "pong:ping");
      EXPECT_EQ(proxy.seenHead, "CONNECT target.test:443 HTTP/1.1\r\nAuthorization: Basic " +
                                    wp::control::Base64Encode("bob:pw") + "\r\n\r\n");
    } else {
      EXPECT_EQ(result.err.message(), c.error);
    }
  }
}

TEST(Socks5Dialer, PassesNamesUnresolvedWithAuth) {
  FakeSocks socks;
  auto got = RunCo([&]() -> wp::net::awaitable<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, Loopback()), sacc(ex, Loopback());
    asio::co_spawn(ex, EchoOnce(target), asio::detached);
    asio::co_spawn(ex, socks.Serve(sacc, target.local_endpoint()), asio::detached);
    auto d = wp::policy::proxyFromURL("socks5://alice:s3cret@127.0.0.1:" + std::to_string(sacc.local_endpoint().port()),
                                      std::make_shared<wp::policy::directDialer>());
    auto conn = co_await (*d)->DialContext(wp::bump::Context{}, "tcp", "unresolvable.internal.test:8443");
    if (!conn) co_return conn.err;
    co_return co_await PingThrough(*conn);
  });
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(*got, "pong:ping");
  EXPECT_EQ(socks.seenHost, "unresolvable.internal.test");
  EXPECT_EQ(socks.seenPort, 8443);
}

TEST(PerHostDialer, NoProxyEntries) {
  auto direct = std::make_shared<wp::policy::directDialer>();
  wp::policy::perHostDialer d(direct, direct, "10.0.0.0/8, *.internal.test, intranet,, bad/cidr, 192.0.2.9, host.test.");
  for (auto h : {"10.1.2.3", "internal.test", "a.internal.test", "intranet", "192.0.2.9", "host.test"})
    EXPECT_TRUE(d.Bypasses(h)) << h;
  for (auto h : {"192.0.2.1", "Intranet", "xinternal.test", "11.0.0.1"}) EXPECT_FALSE(d.Bypasses(h)) << h;
}

TEST(SessionDialer, UnknownSessionAndMissingClient) {
  auto params = std::make_shared<wp::policy::IcapServerParams>();
  params->Cache = std::make_shared<wp::control::CredCache>();
  params->Cache->AddSession("1", "s-ext");
  params->Cache->AddExtenderRoute("s-ext", "ext1");
  auto d = wp::policy::newSessionDialer(params, "", "");
  ASSERT_TRUE(d.ok());
  auto errs = RunCo([&]() -> wp::net::awaitable<std::pair<std::string, std::string>> {
    auto a = co_await (*d)->DialSessionContext(wp::bump::Context{}, "nobody", "tcp", "x.test:443");
    auto b = co_await (*d)->DialSessionContext(wp::bump::Context{}, "s-ext", "tcp", "x.test:443");
    co_return std::pair{a.err.message(), b.err.message()};
  });
  EXPECT_EQ(errs.first, "Unknown session 'nobody'");
  EXPECT_EQ(errs.second, "No ICAP client available for extender connection");
  EXPECT_EQ(wp::policy::newSessionDialer(params, "http://proxy.test", "").err.message(),
            "failed to initialize proxy dialer: http connect proxy url contains no port");
}
}  // namespace
