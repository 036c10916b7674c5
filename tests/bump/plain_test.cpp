// Plain proxy requests through the engine, and the request helpers.
#include "bump/plain.hpp"
#include "bump/transport.hpp"

#include "bump_env.hpp"

namespace wp::bump {
namespace {

using namespace testenv;

// A plain origin that reports what reached it.
awaitable<void> EchoOrigin(tcp::socket& s) {
  // One buffer is kept across reads, so bytes of a pipelined next request are not lost. The loop
  // serves requests on the same connection until a read or write fails, which is what lets tests
  // count reuse of a single connection.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, use_nothrow);
    (void)n;
    if (ec) co_return;
    // Each X-Seen header echoes what arrived after the proxy rewrote the request. A header that is
    // absent echoes as an empty value.
    http::response<http::string_body> res{http::status::created, 11};
    res.set("X-Seen-XFF", req["X-Forwarded-For"]);
    res.set("X-Seen-Proxy-Auth", req.count(http::field::proxy_authorization) ? "yes" : "no");
    res.set("X-Seen-Target", req.target());
    res.set("X-Seen-Host", req[http::field::host]);
    res.body() = "got:" + req.body();
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, use_nothrow);
    (void)wn;
    if (wec) co_return;
  }
}

// SetUp loads an empty configuration and requires an empty error string. TearDown stops the
// runtime after each test.
class PlainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(config::LoadFromString(""), ""); }
  void TearDown() override { rt.Stop(); }

  TestRuntime rt{2};
  Pki pki;
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
  // Guards urls and forwardErrors. The handler fills them on runtime threads while the assertions
  // read them on the test thread.
  std::mutex mu;
  std::vector<std::string> urls, forwardErrors;
  // The full URL is computed before Forward runs and recorded as an empty string when there is
  // none. A Forward error is recorded only as its message.
  std::shared_ptr<FuncHandler> plain = std::make_shared<FuncHandler>(
      [this](ResponseWriter& w, std::shared_ptr<Request> r) -> awaitable<void> {
        auto u = GetRequestFullURL(*r);
        auto err = co_await Forward(w, r);
        std::lock_guard lk(mu);
        urls.push_back(u ? std::string(u->buffer()) : "");
        if (err) forwardErrors.push_back(err.message());
      });
  // Plain proxy tests never reach the HTTPS handler, so it does nothing.
  std::shared_ptr<FuncHandler> https = std::make_shared<FuncHandler>(
      [](ResponseWriter&, std::shared_ptr<Request>) -> awaitable<void> { co_return; });

  // Sends raw requests on one connection and reads as many responses.
  std::vector<http::response<http::string_body>> Exchange(unsigned short port, std::vector<std::string> reqs) {
    // Each request is written only after the previous response is read, and the loop stops at the
    // first read failure. The result may therefore be shorter than reqs. A failed connect or write
    // shows up as that read failure.
    return RunOn(rt, [&]() -> awaitable<std::vector<http::response<http::string_body>>> {
      std::vector<http::response<http::string_body>> out;
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_nothrow);
      beast::flat_buffer buf;
      for (auto& r : reqs) {
        co_await asio::async_write(s, asio::buffer(r), use_nothrow);
        http::response<http::string_body> res;
        auto [ec, n] = co_await http::async_read(s, buf, res, use_nothrow);
        (void)n;
        if (ec) break;
        out.push_back(std::move(res));
      }
      co_return out;
    }());
  }
};

TEST_F(PlainTest, ForwardsWithClientAddressAndWithoutProxyCredential) {
  Origin origin(rt, EchoOrigin);
  Proxy proxy(rt, MakeEngine(pki, https, plain, dialer));
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  auto res = Exchange(proxy.port, {
      "POST " + base + "/a?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
          "\r\nUser-Agent: Session=s1\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
          "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.9.9.9\r\nContent-Length: 5\r\n\r\nhello",
      "GET " + base + "/b HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Session=s1\r\n\r\n",
  });
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].result_int(), 201);
  EXPECT_EQ(res[0].body(), "got:hello");
  EXPECT_EQ(res[0]["X-Seen-XFF"], "10.0.0.1, 127.0.0.1");
  // The proxy credential is removed before the request reaches the origin.
  EXPECT_EQ(res[0]["X-Seen-Proxy-Auth"], "no");
  EXPECT_EQ(res[0]["X-Seen-Target"], "/a?q=1");
  // With no X-Forwarded-For from the client, only the peer address is sent.
  EXPECT_EQ(res[1]["X-Seen-XFF"], "127.0.0.1");
  EXPECT_EQ(res[1]["X-Seen-Target"], "/b");
  // One session: one transport, and its pooled connection served both requests.
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(proxy.handler->TransportCount(), 1u);
  std::lock_guard lk(mu);
  ASSERT_EQ(urls.size(), 2u);
  // An absolute-form target is taken as the full URL unchanged.
  EXPECT_EQ(urls[0], base + "/a?q=1");
}

TEST_F(PlainTest, OriginFormGetsSchemeAndHostFromHeader) {
  Origin origin(rt, EchoOrigin);
  Proxy proxy(rt, MakeEngine(pki, https, plain, dialer));
  const std::string hostPort = "127.0.0.1:" + std::to_string(origin.port());
  auto res = Exchange(proxy.port, {"GET /x HTTP/1.1\r\nHost: " + hostPort + "\r\nUser-Agent: Session=s2\r\n\r\n"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].result_int(), 201);
  std::lock_guard lk(mu);
  ASSERT_EQ(urls.size(), 1u);
  // An origin-form target gets the http scheme and the Host header value as its authority.
  EXPECT_EQ(urls[0], "http://" + hostPort + "/x");
}

TEST_F(PlainTest, UnreachableTargetGets503WithErrorText) {
  unsigned short dead = 0;
  {
    // The acceptor is bound and closed at the end of this scope, leaving a port with nothing
    // listening on it.
    tcp::acceptor a(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    dead = a.local_endpoint().port();
  }
  Proxy proxy(rt, MakeEngine(pki, https, plain, dialer));
  auto res = Exchange(proxy.port, {"GET http://127.0.0.1:" + std::to_string(dead) +
                                   "/ HTTP/1.1\r\nHost: x\r\nUser-Agent: Session=s1\r\n\r\n"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].result_int(), 503);
  EXPECT_EQ(res[0][http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res[0]["X-Content-Type-Options"], "nosniff");
  const std::string want = "dial tcp 127.0.0.1:" + std::to_string(dead);
  EXPECT_EQ(res[0].body().rfind(want, 0), 0u) << res[0].body();
  EXPECT_EQ(res[0].body().back(), '\n');
  std::lock_guard lk(mu);
  ASSERT_EQ(forwardErrors.size(), 1u);
  EXPECT_EQ(forwardErrors[0], "failed to forward http request: " + res[0].body().substr(0, res[0].body().size() - 1));
}

TEST_F(PlainTest, NoSessionGets403AndNeverReachesPolicy) {
  Proxy proxy(rt, MakeEngine(pki, https, plain, dialer));
  // The User-Agent carries no Session= value, so the engine answers 403 itself. Neither the plain
  // handler nor the dialer sees the request.
  auto res = Exchange(proxy.port, {"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla\r\n\r\n"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].result_int(), 403);
  EXPECT_EQ(res[0].body(), "");
  EXPECT_EQ(plain->calls.load(), 0);
  EXPECT_TRUE(dialer->Calls().empty());
}

TEST_F(PlainTest, TransportCacheKeepsTheMostRecentSessions) {
  auto h = MakeEngine(pki, https, plain, dialer);
  auto first = h->getHttpPlainTransport("s0");
  // Sessions s0 through s1000 make 1001 lookups, yet the count stays at 1000. s0, the least
  // recently used, was evicted, so asking for it again builds a new transport.
  for (int i = 1; i <= 1000; ++i) h->getHttpPlainTransport("s" + std::to_string(i));
  EXPECT_EQ(h->TransportCount(), 1000u);
  EXPECT_NE(h->getHttpPlainTransport("s0"), first);  // pushed out, made anew
  EXPECT_EQ(h->getHttpPlainTransport("s1000"), h->getHttpPlainTransport("s1000"));
}

// A ResponseWriter the engine did not make. Forward rejects it and names TypeName's value in the
// error.
class ForeignWriter : public ResponseWriter {
 public:
  http::fields& Header() override { return h_; }
  void WriteHeader(int) override {}
  awaitable<Result<std::size_t>> Write(std::string_view d) override { co_return d.size(); }
  std::string TypeName() const override { return "*test.ForeignWriter"; }
  http::fields h_;
};

TEST(RequestHelpers, BodiesMetaAndForeignWriter) {
  TestRuntime rt{1};
  RunOn(rt, []() -> awaitable<void> {
    Request r;
    // A default Request has no session ID and no full URL.
    EXPECT_EQ(GetRequestSessionID(r), "");
    EXPECT_FALSE(GetRequestFullURL(r));

    // With no body set, reading gives an empty string and no error.
    auto none = co_await ReadRequestBody(r);
    EXPECT_FALSE(none.err);
    EXPECT_EQ(none.value, "");

    r.body = std::make_shared<responseBody>("abc");
    r.contentLength = 3;
    auto got = co_await ReadRequestBody(r);
    EXPECT_EQ(got.value, "abc");
    auto again = co_await ReadRequestBody(r);  // the copy put back reads the same
    EXPECT_EQ(again.value, "abc");
    EXPECT_EQ(r.contentLength, 3);

    // When the length is known, replacing the body sets contentLength to the new size: 11 for
    // "longer body".
    co_await ReplaceRequestBody(r, "longer body");
    EXPECT_EQ(r.contentLength, 11);
    r.contentLength = -1;
    co_await ReplaceRequestBody(r, "xy");
    // A length of -1 (unknown) stays -1 after replacement.
    EXPECT_EQ(r.contentLength, -1);
    EXPECT_EQ((co_await ReadRequestBody(r)).value, "xy");

    ForeignWriter w;
    auto err = co_await Forward(w, std::make_shared<Request>());
    EXPECT_EQ(err.message(), "invalid response writer type *test.ForeignWriter");
  }());
}

}  // namespace
}  // namespace wp::bump
