// Faults on both sides of the engine: targets and relays that die in the middle of a
// response, slow and oversized request heads. Each case checks what the browser sees,
// that nothing hangs (a generous guard turns a hang into a failure) and that the engine
// still serves the next tunnel. The sanitizer build reports anything left behind.
#include "bump_env.hpp"

namespace wp::bump {
namespace {

using namespace testenv;

// Long enough for a loaded sanitizer run; only reached when something hangs.
constexpr auto kGuard = 20s;
constexpr std::size_t kBigBody = 100000;

// Ends a socket with a TCP reset instead of a FIN.
void resetSocket(tcp::socket& s) {
  error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// An origin whose faults the test releases at the moment it chooses (`go`), so that
// what the engine has already relayed is known.
struct FaultOrigin {
  std::shared_ptr<net::AsyncEvent> bodyGo = std::make_shared<net::AsyncEvent>();
  std::shared_ptr<net::AsyncEvent> idleGo = std::make_shared<net::AsyncEvent>();

  Origin::TlsFn Fn() {
    return [bodyGo = bodyGo, idleGo = idleGo](ssl::stream<tcp::socket>& st) -> awaitable<void> {
      beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(st, buf, req, use_nothrow);
        (void)n;
        if (ec) co_return;
        std::string target(req.target());
        if (target == "/reset-head") {
          resetSocket(st.next_layer());
          co_return;
        }
        if (target == "/cut-body" || target == "/reset-body") {
          // The head and a first piece of a long body, then the fault.
          std::string part = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) + "\r\n\r\n" +
                             std::string(1000, 'b');
          co_await asio::async_write(st, asio::buffer(part), use_nothrow);
          if (target == "/reset-body") {
            co_await bodyGo->Wait();
            resetSocket(st.next_layer());
            co_return;
          }
          // The relay in front dies; stay until the engine lets go.
          char c;
          co_await st.next_layer().async_read_some(asio::buffer(&c, 1), use_nothrow);
          co_return;
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = "ok " + target;
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(st, res, use_nothrow);
        (void)wn;
        if (wec) co_return;
        if (target == "/reset-idle") {
          co_await idleGo->Wait();
          resetSocket(st.next_layer());
          co_return;
        }
      }
    };
  }
};

// A relay standing in for an extender or upstream transport: the engine gets one end
// of a loopback TCP pair, the other end is pumped to the origin. Kill() makes every
// relay die the chosen way.
class RelayDialer : public SessionDialer {
 public:
  explicit RelayDialer(net::Runtime& rt) : rt_(rt) {}

  awaitable<Result<net::AnyStream>> DialSessionContext(const Context&, std::string, std::string,
                                                       std::string address) override {
    auto hp = hostport::Parse(address);
    auto ex = co_await asio::this_coro::executor;
    auto strand = rt_.make_strand();
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket ours(ex), theirs(strand), up(strand);
    auto [cec] = co_await ours.async_connect(acc.local_endpoint(), use_nothrow);
    auto [aec] = co_await acc.async_accept(theirs, use_nothrow);
    auto [uec] = co_await up.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(hp.port))}, use_nothrow);
    if (cec || aec || uec) co_return Error::New("relay: cannot set up the pair");
    auto r = std::make_shared<relay>(std::move(theirs), std::move(up));
    {
      std::lock_guard lk(mu_);
      relays_.push_back(r);
    }
    net::Spawn(strand, pump(r, r->a, r->b));
    net::Spawn(strand, pump(r, r->b, r->a));
    co_return net::MakeTcpStream(std::move(ours));
  }

  // reset: the engine's end gets a TCP reset; otherwise a plain FIN.
  void Kill(bool reset) {
    std::lock_guard lk(mu_);
    for (auto& r : relays_) {
      asio::post(r->a.get_executor(), [r, reset] {
        error_code ec;
        if (reset) {
          resetSocket(r->a);
        } else {
          r->a.shutdown(tcp::socket::shutdown_both, ec);
          r->a.close(ec);
        }
        r->b.close(ec);
      });
    }
    relays_.clear();
  }

 private:
  struct relay {
    relay(tcp::socket a, tcp::socket b) : a(std::move(a)), b(std::move(b)) {}
    tcp::socket a;  // faces the engine
    tcp::socket b;  // faces the origin
  };

  static awaitable<void> pump(std::shared_ptr<relay> keep, tcp::socket& from, tcp::socket& to) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), use_nothrow);
      (void)wn;
      if (wec) break;
    }
    error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
    (void)keep;
  }

  net::Runtime& rt_;
  std::mutex mu_;
  std::vector<std::shared_ptr<relay>> relays_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(config::LoadFromString(""), ""); }
  void TearDown() override { rt.Stop(); }

  std::shared_ptr<SSLBumpHandler> Engine(std::shared_ptr<SessionDialer> d) { return MakeEngine(pki, https, plain, d); }

  // A fresh tunnel to the origin still gets its answer.
  awaitable<void> ExpectWorkingTunnel(unsigned short proxyPort, unsigned short originPort, const std::string& what) {
    auto b = co_await Browser::Open(proxyPort, "localhost:" + std::to_string(originPort), pki);
    if (!b || !b->tls) {
      ADD_FAILURE() << what << ": no tunnel after the fault";
      co_return;
    }
    auto [ec, res] = co_await b->Get("/ok");
    EXPECT_FALSE(ec) << what << ": " << ec.message();
    EXPECT_EQ(res.body(), "ok /ok") << what;
  }

  TestRuntime rt{2};
  Pki pki;
  std::shared_ptr<FuncHandler> https = std::make_shared<FuncHandler>(
      [](ResponseWriter& w, std::shared_ptr<Request> r) -> awaitable<void> { co_await Forward(w, r); });
  // Plain requests are answered here: the listener's limits are under test, not forwarding.
  std::shared_ptr<FuncHandler> plain = std::make_shared<FuncHandler>(
      [](ResponseWriter& w, std::shared_ptr<Request>) -> awaitable<void> { co_await w.Write("plain ok"); });
  std::shared_ptr<ssl::context> originCtx = testing::ServerContext(pki.originLeaf);
};

// What the browser is left with after a fault: the rest of the response and how the
// connection ended.
struct Outcome {
  bool guardHit = false;
  int status = 0;
  std::size_t bodyBytes = 0;
  error_code ec;  // of reading the response (or of the read after it)
};

TEST_F(FaultTest, TargetResetInsideTunnel) {
  FaultOrigin fo;
  Origin origin(rt, originCtx, fo.Fn());
  auto dialer = std::make_shared<LoopbackDialer>();
  Proxy proxy(rt, Engine(dialer));
  struct Case {
    const char* path;
    // What the browser must see: a 502 answer, a short body, or the end after a whole answer.
    enum { answer502, shortBody, endAfterAnswer } want;
  } cases[] = {
      {"/reset-head", Case::answer502},
      {"/reset-body", Case::shortBody},
      {"/reset-idle", Case::endAfterAnswer},
  };
  for (const auto& c : cases) {
    // The origin fails once the browser holds the head (or, for the idle case, the whole answer).
    auto go = c.want == Case::endAfterAnswer ? fo.idleGo : fo.bodyGo;
    const bool goAfterBody = c.want == Case::endAfterAnswer;
    auto o = RunOn(rt, [&]() -> awaitable<Outcome> {
      Outcome o;
      auto b = co_await Browser::Open(proxy.port, "localhost:" + std::to_string(origin.port()), pki);
      if (!b || !b->tls) {
        ADD_FAILURE() << c.path << ": no tunnel";
        co_return o;
      }
      std::string req = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      co_await asio::async_write(*b->tls, asio::buffer(req), use_nothrow);
      auto run = [](Browser& b, std::shared_ptr<net::AsyncEvent> go, bool goAfterBody, Outcome& o) -> awaitable<void> {
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        auto [hec, hn] = co_await http::async_read_header(*b.tls, b.buf, p, use_nothrow);
        (void)hn;
        o.status = hec ? 0 : p.get().result_int();
        if (!goAfterBody || hec) go->Set();
        if (hec) {
          o.ec = hec;
          co_return;
        }
        auto [ec, n] = co_await http::async_read(*b.tls, b.buf, p, use_nothrow);
        (void)n;
        o.bodyBytes = p.get().body().size();
        o.ec = ec;
        if (goAfterBody) go->Set();
        if (!ec) o.ec = co_await b.ReadEnd();
      };
      o.guardHit = !(co_await net::WithTimeout(run(*b, go, goAfterBody, o), kGuard));
      co_return o;
    }());
    EXPECT_FALSE(o.guardHit) << c.path << ": the browser was left hanging";
    EXPECT_TRUE(o.ec) << c.path << ": the connection did not end";
    switch (c.want) {
      case Case::answer502:
        EXPECT_EQ(o.status, 502) << c.path;
        break;
      case Case::shortBody:
        EXPECT_EQ(o.status, 200) << c.path;
        EXPECT_LT(o.bodyBytes, kBigBody) << c.path;
        break;
      case Case::endAfterAnswer:
        EXPECT_EQ(o.status, 200) << c.path;
        EXPECT_NE(o.ec, asio::error::message_size) << c.path << ": bytes after the answer";
        break;
    }
    RunOn(rt, ExpectWorkingTunnel(proxy.port, origin.port(), c.path));
  }
}

TEST_F(FaultTest, RelayDyingMidResponseEndsTheTunnel) {
  FaultOrigin fo;
  Origin origin(rt, originCtx, fo.Fn());
  auto dialer = std::make_shared<RelayDialer>(rt);
  Proxy proxy(rt, Engine(dialer));
  for (bool reset : {true, false}) {
    const char* what = reset ? "relay reset" : "relay FIN";
    auto o = RunOn(rt, [&]() -> awaitable<Outcome> {
      Outcome o;
      auto b = co_await Browser::Open(proxy.port, "localhost:" + std::to_string(origin.port()), pki);
      if (!b || !b->tls) {
        ADD_FAILURE() << what << ": no tunnel through the relay";
        co_return o;
      }
      co_await asio::async_write(*b->tls, asio::buffer(std::string("GET /cut-body HTTP/1.1\r\nHost: localhost\r\n\r\n")),
                                 use_nothrow);
      auto run = [](Browser& b, RelayDialer& d, bool reset, Outcome& o) -> awaitable<void> {
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        auto [hec, hn] = co_await http::async_read_header(*b.tls, b.buf, p, use_nothrow);
        (void)hn;
        o.status = hec ? 0 : p.get().result_int();
        d.Kill(reset);
        auto [ec, n] = co_await http::async_read(*b.tls, b.buf, p, use_nothrow);
        (void)n;
        o.bodyBytes = p.get().body().size();
        o.ec = ec;
      };
      o.guardHit = !(co_await net::WithTimeout(run(*b, *dialer, reset, o), kGuard));
      co_return o;
    }());
    EXPECT_FALSE(o.guardHit) << what << ": the browser was left hanging";
    EXPECT_EQ(o.status, 200) << what;
    EXPECT_TRUE(o.ec) << what << ": a cut body was passed off as complete";
    EXPECT_LT(o.bodyBytes, kBigBody) << what;
    RunOn(rt, ExpectWorkingTunnel(proxy.port, origin.port(), what));
  }
}

// Reads until the peer ends the connection; the error, or message_size when the guard
// passed first.
awaitable<error_code> readToEnd(tcp::socket& s, std::string* got = nullptr) {
  auto body = [](tcp::socket& s, std::string* got) -> awaitable<error_code> {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
      if (got) got->append(buf, n);
      if (ec) co_return ec;
    }
  };
  auto r = co_await net::WithTimeout(body(s, got), kGuard);
  co_return r ? *r : error_code(asio::error::message_size);
}

awaitable<tcp::socket> dial(unsigned short port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_nothrow);
  co_return s;
}

TEST_F(FaultTest, ReadHeaderLimitOfTheListener) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  Proxy proxy(rt, Engine(std::make_shared<LoopbackDialer>()), opts);
  const std::string full = "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: x Session=s1\r\n\r\n";

  // A browser that never sends a byte is dropped.
  auto silent = RunOn(rt, [&]() -> awaitable<error_code> {
    auto s = co_await dial(proxy.port);
    co_return co_await readToEnd(s);
  }());
  EXPECT_TRUE(silent == asio::error::eof || silent == asio::error::connection_reset) << silent.message();

  // One that trickles its head: the limit runs from the start, not from the last byte.
  auto trickled = RunOn(rt, [&]() -> awaitable<error_code> {
    auto s = co_await dial(proxy.port);
    auto done = std::make_shared<net::AsyncEvent>();
    net::Spawn(co_await asio::this_coro::executor,
               [](tcp::socket& s, std::string head, std::shared_ptr<net::AsyncEvent> done) -> awaitable<void> {
                 for (std::size_t i = 0; i < head.size() && !done->IsSet(); ++i) {
                   auto [ec, n] = co_await asio::async_write(s, asio::buffer(&head[i], 1), use_nothrow);
                   (void)n;
                   if (ec) break;
                   co_await net::SleepFor(50ms);
                 }
                 done->Set();
               }(s, full.substr(0, full.size() - 2) + std::string(4000, 'x'), done));
    auto ec = co_await readToEnd(s);
    s.close();
    co_await done->Wait();
    co_return ec;
  }());
  EXPECT_TRUE(trickled == asio::error::eof || trickled == asio::error::connection_reset) << trickled.message();

  // Waiting between requests is unlimited; the limit starts again with the next head.
  RunOn(rt, [&]() -> awaitable<void> {
    auto s = co_await dial(proxy.port);
    beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      co_await asio::async_write(s, asio::buffer(full), use_nothrow);
      http::response<http::string_body> res;
      auto [ec, n] = co_await http::async_read(s, buf, res, use_nothrow);
      (void)n;
      EXPECT_FALSE(ec) << "request " << i << ": " << ec.message();
      EXPECT_EQ(res.body(), "plain ok");
      if (i == 0) co_await net::SleepFor(3 * 300ms);
    }
    co_await asio::async_write(s, asio::buffer(full.substr(0, 20)), use_nothrow);
    auto ec = co_await readToEnd(s);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }());
}

TEST_F(FaultTest, OversizedRequestHeadIsRefused) {
  Origin origin(rt, originCtx, FaultOrigin().Fn());
  Proxy proxy(rt, Engine(std::make_shared<LoopbackDialer>()));
  const std::string huge = "X-Big: " + std::string((1 << 20) + 4096, 'h') + "\r\n\r\n";

  // Plain listener: 431 when the answer gets through before the connection is cut.
  std::string got;
  auto ended = RunOn(rt, [&]() -> awaitable<error_code> {
    auto s = co_await dial(proxy.port);
    std::string req = "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: x Session=s1\r\n" + huge;
    auto done = std::make_shared<net::AsyncEvent>();
    net::Spawn(co_await asio::this_coro::executor,
               [](tcp::socket& s, std::string req, std::shared_ptr<net::AsyncEvent> done) -> awaitable<void> {
                 co_await asio::async_write(s, asio::buffer(req), use_nothrow);
                 done->Set();
               }(s, std::move(req), done));
    auto ec = co_await readToEnd(s, &got);
    s.close();
    co_await done->Wait();
    co_return ec;
  }());
  EXPECT_NE(ended, asio::error::message_size) << "the connection was left open";
  EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 80);
  EXPECT_EQ(got.find("200"), std::string::npos);

  // Inside a tunnel: the tunnel ends without an answer of the target's making.
  RunOn(rt, [&]() -> awaitable<void> {
    auto b = co_await Browser::Open(proxy.port, "localhost:" + std::to_string(origin.port()), pki);
    if (!b || !b->tls) co_return ADD_FAILURE();
    std::string req = "GET /ok HTTP/1.1\r\nHost: localhost\r\n" + huge;
    auto done = std::make_shared<net::AsyncEvent>();
    net::Spawn(co_await asio::this_coro::executor,
               [](Browser& b, std::string req, std::shared_ptr<net::AsyncEvent> done) -> awaitable<void> {
                 co_await asio::async_write(*b.tls, asio::buffer(req), use_nothrow);
                 done->Set();
               }(*b, std::move(req), done));
    auto guarded = [](Browser& b) -> awaitable<error_code> {
      http::response<http::string_body> res;
      auto [ec, n] = co_await http::async_read(*b.tls, b.buf, res, use_nothrow);
      (void)n;
      if (!ec) co_return error_code(asio::error::message_size);
      co_return ec;
    };
    auto r = co_await net::WithTimeout(guarded(*b), kGuard);
    b->tls->next_layer().close();
    co_await done->Wait();
    EXPECT_TRUE(r) << "the browser was left hanging";
    if (r) {
      EXPECT_NE(*r, asio::error::message_size) << "an oversized head got an answer";
    }
  }());
  RunOn(rt, ExpectWorkingTunnel(proxy.port, origin.port(), "after oversized heads"));
}

}  // namespace
}  // namespace wp::bump
