// Intercepted tunnels end to end: browser -> front-end server -> engine -> TLS origin.
#include "bump/tunnel.hpp"

#include "bump_env.hpp"

namespace wp::bump {
namespace {

using namespace testenv;

// How the last origin connection saw its peer end: 1 close-notify, 2 anything else.
std::atomic<int> g_originEnd{0};

// The origin: keep-alive HTTP with a few scripted paths.
awaitable<void> OriginHttp(ssl::stream<tcp::socket>& st) {
  // Serves keep-alive requests on one TLS stream until a read fails. Scripted targets change the
  // answer: /slowhead and /slowbody delay it, /close ends the connection cleanly, and an upgrade
  // request switches the stream to WebSocket echo.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(st, buf, req, use_nothrow);
    (void)n;
    if (ec) {
      // 1 means the peer ended cleanly (end of stream or EOF after close-notify). Any other read
      // error counts as 2.
      g_originEnd = (ec == http::error::end_of_stream || ec == asio::error::eof) ? 1 : 2;
      co_return;
    }
    std::string target(req.target());
    // After the upgrade the stream only echoes WebSocket messages, keeping each message's text or
    // binary type, and never returns to the HTTP loop.
    if (websocket::is_upgrade(req)) {
      websocket::stream<ssl::stream<tcp::socket>&> ws(st);
      auto [aec] = co_await ws.async_accept(req, use_nothrow);
      if (aec) co_return;
      for (;;) {
        beast::flat_buffer msg;
        auto [rec, rn] = co_await ws.async_read(msg, use_nothrow);
        (void)rn;
        if (rec) co_return;
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(msg.data(), use_nothrow);
        (void)wn;
        if (wec) co_return;
      }
    }
    // The whole response, headers included, is held back for 2 seconds, well past the 500 ms
    // forward timeout in the timeout test.
    if (target == "/slowhead") co_await net::SleepFor(2s);
    http::response<http::string_body> res{http::status::ok, 11};
    res.set("X-Seen-XFF", req["X-Forwarded-For"]);
    res.set("X-Seen-Body", req.body());
    // The response built above is discarded. Content-Length 9 matches three pieces of "abc" sent
    // 300 ms apart, 900 ms in all, after which the loop reads the next request.
    if (target == "/slowbody") {
      // Head at once, then the body in pieces for longer than the forward timeout.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
      co_await asio::async_write(st, asio::buffer(head), use_nothrow);
      for (int i = 0; i < 3; ++i) {
        co_await net::SleepFor(300ms);
        co_await asio::async_write(st, asio::buffer("abc", 3), use_nothrow);
      }
      continue;
    }
    res.body() = "hello " + target;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(st, res, use_nothrow);
    (void)wn;
    if (wec) co_return;
    // After answering /close, the origin sends close-notify and closes TCP, so the tunnel sees the
    // target end an idle connection.
    if (target == "/close") {
      co_await st.async_shutdown(use_nothrow);
      st.next_layer().close();
      co_return;
    }
  }
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(config::LoadFromString(""), ""); }
  void TearDown() override { rt.Stop(); }

  std::shared_ptr<SSLBumpHandler> Engine(Timeouts t = {}) {
    return MakeEngine(pki, https, plain, dialer, t);
  }

  TestRuntime rt{2};
  Pki pki;
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
  std::vector<std::string> seenURLs, seenSessions;
  std::mutex seenMu;
  // Records each request's URL and session before acting on it. /denied is answered 403 with no
  // body and never forwarded.
  std::shared_ptr<FuncHandler> https = std::make_shared<FuncHandler>(
      [this](ResponseWriter& w, std::shared_ptr<Request> r) -> awaitable<void> {
        {
          std::lock_guard lk(seenMu);
          auto u = GetRequestFullURL(*r);
          seenURLs.push_back(u ? std::string(u->buffer()) : "");
          seenSessions.push_back(GetRequestSessionID(*r));
        }
        if (r->url.path() == "/denied") {
          w.WriteHeader(403);
          co_return;
        }
        auto err = co_await Forward(w, r);
        (void)err;
      });
  std::shared_ptr<FuncHandler> plain = std::make_shared<FuncHandler>(
      [](ResponseWriter& w, std::shared_ptr<Request> r) -> awaitable<void> { co_await Forward(w, r); });
  // Every origin in this fixture presents pki.originLeaf unless a test builds its own context.
  std::shared_ptr<ssl::context> originCtx = testing::ServerContext(pki.originLeaf);
};

TEST_F(TunnelTest, KeepAliveRequestsShareOneTargetConnection) {
  Origin origin(rt, originCtx, OriginHttp);
  Proxy proxy(rt, Engine());
  const std::string authority = "localhost:" + std::to_string(origin.port());
  RunOn(rt, [&]() -> awaitable<void> {
    auto b = co_await Browser::Open(proxy.port, authority, pki);
    EXPECT_TRUE(b && b->tls) << (b ? b->connectAnswer : "no connection");
    if (!b || !b->tls) co_return;
    for (std::string path : {"/one", "/two?x=1"}) {
      auto [ec, res] = co_await b->Get(path, "X-Forwarded-For: 10.0.0.1\r\n");
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), "hello " + path);
      // Inside the tunnel, the client's X-Forwarded-For also gets the browser's loopback address
      // appended.
      EXPECT_EQ(res["X-Seen-XFF"], "10.0.0.1, 127.0.0.1");
    }
  }());
  // Both requests on the kept-alive tunnel went over one target connection.
  EXPECT_EQ(origin.connections(), 1);
  std::lock_guard lk(seenMu);
  ASSERT_EQ(seenURLs.size(), 2u);
  EXPECT_EQ(seenURLs[0], "https://localhost:" + std::to_string(origin.port()) + "/one");
  EXPECT_EQ(seenURLs[1], "https://localhost:" + std::to_string(origin.port()) + "/two?x=1");
  EXPECT_EQ(seenSessions[0], "s1");
  ASSERT_EQ(dialer->Calls().size(), 1u);
  // The dialer got exactly one call, recorded as session, network and the CONNECT authority as
  // given.
  EXPECT_EQ(dialer->Calls()[0], "s1 tcp " + authority);
}

// A tunnel's certificate is chosen per handshake from the target's verdict: a session
// may resume only where that choice gives the very certificate it was made with.
using PeerCert = std::unique_ptr<X509, decltype(&X509_free)>;

TEST_F(TunnelTest, BrowserSessionsResumeOnlyUnderTheirForgedCertificate) {
  // A second origin for the same name with another certificate: a changed target.
  auto otherLeaf = testing::MakeLeaf(pki.originCA);
  Origin origin(rt, originCtx, OriginHttp);
  Origin changed(rt, testing::ServerContext(otherLeaf), OriginHttp);
  Proxy proxy(rt, Engine());
  // Each protocol version is checked separately, since TLS 1.2 and TLS 1.3 resume sessions in
  // different ways.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    RunOn(rt, [&]() -> awaitable<void> {
      const std::string first = "localhost:" + std::to_string(origin.port());
      auto a = co_await Browser::Open(proxy.port, first, pki, "localhost", nullptr, version);
      if (!a || !a->tls) co_return ADD_FAILURE();
      auto [ec, res] = co_await a->Get("/one");
      EXPECT_EQ(res.body(), "hello /one");
      // TLS 1.3 tickets come after the handshake, so only now is the session complete.
      std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> sess(SSL_get1_session(a->tls->native_handle()),
                                                                     SSL_SESSION_free);
      if (!sess || !SSL_SESSION_is_resumable(sess.get())) co_return ADD_FAILURE();
      PeerCert forged(SSL_get1_peer_certificate(a->tls->native_handle()), X509_free);

      auto same = co_await Browser::Open(proxy.port, first, pki, "localhost", sess.get(), version);
      if (!same || !same->tls) co_return ADD_FAILURE();
      // Same target and same forged certificate, so the offered session is resumed.
      EXPECT_EQ(SSL_session_reused(same->tls->native_handle()), 1);
      auto [ec2, res2] = co_await same->Get("/two");
      EXPECT_EQ(res2.body(), "hello /two");

      auto other = co_await Browser::Open(proxy.port, "localhost:" + std::to_string(changed.port()), pki,
                                          "localhost", sess.get(), version);
      if (!other || !other->tls) co_return ADD_FAILURE();
      EXPECT_EQ(SSL_session_reused(other->tls->native_handle()), 0);
      PeerCert otherForged(SSL_get1_peer_certificate(other->tls->native_handle()), X509_free);
      EXPECT_NE(X509_cmp(forged.get(), otherForged.get()), 0) << "the changed target's own certificate";
      auto [ec3, res3] = co_await other->Get("/three");
      EXPECT_EQ(res3.body(), "hello /three");
    }());
  }
}

TEST_F(TunnelTest, TargetClosingIdleConnectionSendsCloseNotify) {
  Origin origin(rt, originCtx, OriginHttp);
  Proxy proxy(rt, Engine());
  RunOn(rt, [&]() -> awaitable<void> {
    auto b = co_await Browser::Open(proxy.port, "127.0.0.1:" + std::to_string(origin.port()), pki);
    EXPECT_TRUE(b && b->tls);
    if (!b || !b->tls) co_return;
    auto [ec, res] = co_await b->Get("/close");
    EXPECT_FALSE(ec);
    EXPECT_EQ(res.body(), "hello /close");
    // A clean TLS end (close-notify), not a cut connection.
    EXPECT_EQ(co_await b->ReadEnd(), asio::error::eof);
  }());
}

TEST_F(TunnelTest, BrowserEndingTunnelSendsCloseNotifyToTarget) {
  Origin origin(rt, originCtx, OriginHttp);
  Proxy proxy(rt, Engine());
  // Reset first, because every earlier test that runs OriginHttp may have set the global.
  g_originEnd = 0;
  RunOn(rt, [&]() -> awaitable<void> {
    auto b = co_await Browser::Open(proxy.port, "localhost:" + std::to_string(origin.port()), pki);
    if (!b || !b->tls) co_return ADD_FAILURE();
    auto [ec, res] = co_await b->Get("/one");
    EXPECT_EQ(res.body(), "hello /one");
    // Our close-notify goes out; the tunnel answers with its own before it closes.
    auto done = co_await net::WithTimeout(
        [](ssl::stream<tcp::socket>& s) -> awaitable<void> { co_await s.async_shutdown(use_nothrow); }(*b->tls), 5s);
    EXPECT_TRUE(done);
  }());
  // The origin coroutine ends on a runtime thread. This polls up to 200 times 10 ms, 2 seconds in
  // all, for it to record how its peer ended.
  for (int i = 0; i < 200 && g_originEnd == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_originEnd.load(), 1);
}

TEST_F(TunnelTest, HandlerStatusWithoutBodyGetsErrorPageAndEndsTunnel) {
  Origin origin(rt, originCtx, OriginHttp);
  Proxy proxy(rt, Engine());
  RunOn(rt, [&]() -> awaitable<void> {
    auto b = co_await Browser::Open(proxy.port, "localhost:" + std::to_string(origin.port()), pki);
    if (!b || !b->tls) co_return ADD_FAILURE();
    auto [ec, res] = co_await b->Get("/denied");
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 403);
    // A status without a body is replaced by this exact error page. The tunnel then closes with a
    // clean TLS end.
    EXPECT_EQ(res.body(), "<html><head></head><body>Error: 403</html></body>\n");
    EXPECT_EQ(res[http::field::connection], "close");
    EXPECT_EQ(co_await b->ReadEnd(), asio::error::eof);
  }());
}

TEST_F(TunnelTest, ForwardTimeoutGives502ButSlowBodyIsNotCut) {
  Origin origin(rt, originCtx, OriginHttp);
  Timeouts t;
  t.forward = 500ms;
  Proxy proxy(rt, Engine(t));
  const std::string authority = "localhost:" + std::to_string(origin.port());
  RunOn(rt, [&]() -> awaitable<void> {
    auto b = co_await Browser::Open(proxy.port, authority, pki);
    if (!b || !b->tls) co_return ADD_FAILURE();
    // The body takes 900 ms, longer than the 500 ms forward timeout, yet arrives whole: only
    // waiting for the response head is limited.
    auto [ec, res] = co_await b->Get("/slowbody");
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "abcabcabc");

    auto [ec2, res2] = co_await b->Get("/slowhead");
    // A partial message is tolerated, since the tunnel may end while the reply is still being
    // read.
    EXPECT_FALSE(ec2 && ec2 != http::error::partial_message) << ec2.message();
    EXPECT_EQ(res2.result_int(), 502);
    EXPECT_NE(res2.body().find("timeout"), std::string::npos) << res2.body();
    auto end = co_await b->ReadEnd();
    // After the 502 the tunnel ends, either with close-notify or as a truncated stream.
    EXPECT_TRUE(end == asio::error::eof || end == ssl::error::stream_truncated) << end.message();
  }());
}

TEST_F(TunnelTest, WebSocketUpgradeIsRelayedRaw) {
  Origin origin(rt, originCtx, OriginHttp);
  Proxy proxy(rt, Engine());
  RunOn(rt, [&]() -> awaitable<void> {
    auto b = co_await Browser::Open(proxy.port, "localhost:" + std::to_string(origin.port()), pki);
    if (!b || !b->tls) co_return ADD_FAILURE();
    websocket::stream<ssl::stream<tcp::socket>&> ws(*b->tls);
    auto [hec] = co_await ws.async_handshake("localhost", "/ws", use_nothrow);
    EXPECT_FALSE(hec) << hec.message();
    if (hec) co_return;
    // 20000 bytes exceed the 16384-byte TLS record plaintext limit, so the message crosses more
    // than one record in each direction.
    for (const std::string& m : std::vector<std::string>{"ping", std::string(20000, 'x')}) {
      co_await ws.async_write(asio::buffer(m), use_nothrow);
      beast::flat_buffer in;
      auto [rec, n] = co_await ws.async_read(in, use_nothrow);
      (void)n;
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(beast::buffers_to_string(in.data()), m);
    }
    co_await ws.async_close(websocket::close_code::normal, use_nothrow);
  }());
}

// One CONNECT attempt. status is the expected reply code, and dials says whether the dialer must
// have been called.
struct ConnectCase {
  const char* what;
  std::string requestLine;  // "%PORT%" is the live origin's port, "%DEAD%" a closed one
  std::string userAgent;
  int status;
  bool dials;
  std::string dialed;  // expected address given to the dialer, when it dials
};

TEST_F(TunnelTest, ConnectValidation) {
  Origin origin(rt, originCtx, OriginHttp);
  unsigned short dead = 0;
  {
    tcp::acceptor a(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    dead = a.local_endpoint().port();
  }
  const std::string ua = "Mozilla Session=s1";
  // The HTTP/1.0 case has no User-Agent, yet gets 505 rather than 403, so the version check runs
  // before the session lookup.
  std::vector<ConnectCase> cases = {
      {"HTTP/1.0 before session lookup", "CONNECT localhost:%PORT% HTTP/1.0", "", 505, false, ""},
      {"no session", "CONNECT localhost:%PORT% HTTP/1.1", "Mozilla", 403, false, ""},
      {"no port", "CONNECT localhost HTTP/1.1", ua, 400, false, ""},
      {"empty port", "CONNECT localhost: HTTP/1.1", ua, 400, false, ""},
      {"port 0", "CONNECT localhost:0 HTTP/1.1", ua, 400, false, ""},
      {"port 65536", "CONNECT localhost:65536 HTTP/1.1", ua, 400, false, ""},
      {"empty host", "CONNECT :443 HTTP/1.1", ua, 400, false, ""},
      {"dial refused", "CONNECT 127.0.0.1:%DEAD% HTTP/1.1", ua, 502, true, "127.0.0.1:%DEAD%"},
      {"ipv6 literal", "CONNECT [2001:db8:0::1]:443 HTTP/1.1", ua, 502, true, "[2001:db8::1]:443"},
      {"port 65535 accepted", "CONNECT 10.1.1.1:65535 HTTP/1.1", ua, 502, true, "10.1.1.1:65535"},
      {"extender prefix kept", "CONNECT ext1/10.0.0.5:22 HTTP/1.1", ua, 502, true, "ext1/10.0.0.5:22"},
  };
  // Replaces every occurrence of each placeholder, searching again from the start after each
  // replacement.
  auto subst = [&](std::string s) {
    for (auto [k, v] : {std::pair<std::string, int>{"%PORT%", origin.port()}, {"%DEAD%", dead}}) {
      for (auto p = s.find(k); p != std::string::npos; p = s.find(k)) s.replace(p, k.size(), std::to_string(v));
    }
    return s;
  };
  Proxy proxy(rt, Engine());
  for (const auto& c : cases) {
    // Clears the recorded calls, so each case checks only its own dial.
    dialer->calls.clear();
    std::string head = RunOn(rt, [&]() -> awaitable<std::string> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), proxy.port}, use_nothrow);
      std::string req = subst(c.requestLine) + "\r\nHost: x\r\n";
      if (!c.userAgent.empty()) req += "User-Agent: " + c.userAgent + "\r\n";
      req += "\r\n";
      co_await asio::async_write(s, asio::buffer(req), use_nothrow);
      co_return co_await ReadRawHead(s);
    }());
    // The first 12 characters cover "HTTP/1.1 " and the three-digit status.
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what << ": " << head;
    auto calls = dialer->Calls();
    EXPECT_EQ(!calls.empty(), c.dials) << c.what;
    if (c.dials && !calls.empty()) {
      EXPECT_EQ(calls[0], "s1 tcp " + subst(c.dialed)) << c.what;
    }
  }
}

TEST_F(TunnelTest, DialThatOutlastsConnectTimeoutGives502) {
  Timeouts t;
  t.connect = 200ms;
  Proxy proxy(rt, Engine(t));
  // The dial never completes, so only the 200 ms connect timeout can produce the 502.
  dialer->hang = true;
  std::string head = RunOn(rt, [&]() -> awaitable<std::string> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), proxy.port}, use_nothrow);
    std::string req = "CONNECT localhost:443 HTTP/1.1\r\nHost: x\r\nUser-Agent: Session=s1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), use_nothrow);
    co_return co_await ReadRawHead(s);
  }());
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 502");
}

TEST_F(TunnelTest, SilentBrowserIsDroppedAtHandshakeDeadline) {
  Origin origin(rt, originCtx, OriginHttp);
  Timeouts t;
  t.connect = 300ms;
  Proxy proxy(rt, Engine(t));
  auto end = RunOn(rt, [&]() -> awaitable<error_code> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), proxy.port}, use_nothrow);
    std::string req = "CONNECT localhost:" + std::to_string(origin.port()) +
                      " HTTP/1.1\r\nHost: x\r\nUser-Agent: Session=s1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), use_nothrow);
    auto head = co_await ReadRawHead(s);
    // The CONNECT is accepted. The client then sends no TLS handshake, so the proxy drops the
    // connection once the 300 ms deadline passes, and the read sees EOF.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n\r\n");
    char c;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), use_nothrow);
    (void)n;
    co_return ec;
  }());
  EXPECT_EQ(end, asio::error::eof);
}

TEST(NewHandler, ConstructionChecksInOrder) {
  auto ca = testing::MakeCA("CA");
  auto h = std::make_shared<FuncHandler>([](ResponseWriter&, std::shared_ptr<Request>) -> awaitable<void> { co_return; });
  auto res = std::make_shared<UAResolver>();
  auto dial = std::make_shared<LoopbackDialer>();
  struct Case {
    CertRef cert;
    KeyRef key;
    std::shared_ptr<Handler> plain, https;
    std::shared_ptr<SessionResolver> r;
    std::shared_ptr<SessionDialer> d;
    std::string err;
  };
  // Each case supplies every argument checked before its target, so only the first missing one is
  // reported. The order checked is CA certificate, CA key, plain handler, HTTPS handler, resolver,
  // then dialer.
  std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "CA certificate missing"},
      {ca.cert, nullptr, nullptr, nullptr, nullptr, nullptr, "CA private key missing"},
      {ca.cert, ca.key, nullptr, h, res, dial, "HttpHandler is required"},
      {ca.cert, ca.key, h, nullptr, res, dial, "HttpsHandler is required"},
      {ca.cert, ca.key, h, h, nullptr, dial, "SessionResolver is required"},
      {ca.cert, ca.key, h, h, res, nullptr, "SessionDialer is required"},
  };
  for (const auto& c : cases) {
    auto r = NewHandler(c.cert, c.key, c.plain, c.https, c.r, c.d, {}, {}, {}, {}, {});
    EXPECT_EQ(r.err.message(), c.err);
  }
  HandlerOptions o;
  o.issuer = SharedIssuerKeys();
  // A subject in "/O=x" form fails to parse, and the error message starts with the option's name.
  auto bad = NewHandler(ca.cert, ca.key, h, h, res, dial, {}, {}, {}, {}, {"/O=x"}, o);
  EXPECT_EQ(bad.err.message().rfind("failed to parse TLSInsecureVerifyCertSubjects: ", 0), 0u) << bad.err.message();
  auto ok = NewHandler(ca.cert, ca.key, h, h, res, dial, {}, {}, {}, {"*.lab.internal"}, {}, o);
  ASSERT_FALSE(ok.err) << ok.err.message();
  // With no timeouts given, connect defaults to 30 seconds, and both forward and idle default to
  // 60 seconds.
  EXPECT_EQ(ok.value->targetConnectTimeout, std::chrono::seconds(30));
  EXPECT_EQ(ok.value->forwardTimeout, std::chrono::seconds(60));
  EXPECT_EQ(ok.value->idleTimeout, std::chrono::seconds(60));
  // IDs are counted per key, starting at 0.
  EXPECT_EQ(ok.value->NextID("a"), 0);
  EXPECT_EQ(ok.value->NextID("a"), 1);
}

}  // namespace
}  // namespace wp::bump
