/*
 * Runs the SSL-bump engine on loopback for tests. It provides a started runtime, a front-end
 * server on an ephemeral port, doubles for session lookup and dialing, scripted TLS or plain
 * origins, shared certificate material, and a raw client that sends CONNECT and then performs TLS.
 * MakeEngine builds the handler from a Pki and the doubles, Proxy serves it, Origin gives it
 * something to reach, and Browser drives it from a coroutine started by RunOn. Each listener's
 * acceptor is closed on its own executor from the destructor, which blocks until that close has
 * run.
 */
#pragma once
// A whole engine on loopback for tests: the engine behind the small front-end server,
// session resolver and dialer doubles, a browser-trusted enrolled CA, and TLS or
// plain origins with scripted behaviour.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <future>
#include <regex>

#include "bump/handler.hpp"
#include "bump/server.hpp"
#include "config/settings.hpp"
#include "net/runtime.hpp"
#include "support/test_pki.hpp"
#include "util/hostport.hpp"

namespace wp::bump::testenv {

namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using net::use_nothrow;

// A runtime whose threads run from construction on.
struct TestRuntime : net::Runtime {
  // Start runs in the constructor, so coroutines spawned by fixtures make progress before any test
  // thread waits on them.
  explicit TestRuntime(unsigned n) : net::Runtime(n) { Start(); }
};

// Runs a coroutine on a fresh strand of `rt` and waits for it on the test thread.
template <class T>
T RunOn(net::Runtime& rt, awaitable<T> op) {
  // use_future lets the test thread block for the result. get() rethrows anything the coroutine
  // threw.
  auto fut = asio::co_spawn(rt.make_strand(), std::move(op), asio::use_future);
  return fut.get();
}

class FuncHandler : public Handler {
 public:
  using Fn = std::function<awaitable<void>(ResponseWriter&, std::shared_ptr<Request>)>;
  explicit FuncHandler(Fn f) : f_(std::move(f)) {}
  awaitable<void> ServeHTTP(ResponseWriter& w, std::shared_ptr<Request> r) override {
    // The count goes up before the function runs, so a test can check how many requests reached
    // this handler.
    calls++;
    co_await f_(w, r);
  }
  std::atomic<int> calls{0};

 private:
  Fn f_;
};

// "Session=<id>" in the User-Agent.
class UAResolver : public SessionResolver {
 public:
  Result<std::string> ResolveSessionID(const http::fields& h) override {
    std::string ua(h[http::field::user_agent]);
    std::smatch m;
    // The ID is the text after "Session=" up to a space or semicolon, so "Mozilla/5.0 Session=s1
    // Role=r1" gives "s1". Having no match is an error.
    static const std::regex re("Session=([^ ;]+)");
    if (std::regex_search(ua, m, re)) return m[1].str();
    return Error::New("no session token in User-Agent");
  }
};

// Dials loopback addresses only; records what it was asked; can hang to test limits.
class LoopbackDialer : public SessionDialer {
 public:
  awaitable<Result<net::AnyStream>> DialSessionContext(const Context&, std::string sessionID, std::string network,
                                                       std::string address) override {
    {
      std::lock_guard lk(mu);
      // Every request is recorded as "<session> <network> <address>" before any other check,
      // including requests that are refused or that hang.
      calls.push_back(sessionID + " " + network + " " + address);
    }
    if (hang) {
      // With hang set, the dial sleeps for an hour so tests can run into the engine's connect
      // timeout.
      co_await net::SleepFor(1h);
      co_return Error::New("cancelled");
    }
    auto hp = hostport::Parse(address);
    if (hp.host != "127.0.0.1" && hp.host != "::1" && hp.host != "localhost")
      co_return Error::New("dial tcp " + address + ": refused by test dialer");
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    auto ip = hp.host == "localhost" ? std::string("127.0.0.1") : hp.host;
    auto [ec] = co_await sock.async_connect({asio::ip::make_address(ip), static_cast<unsigned short>(std::stoi(hp.port))},
                                            use_nothrow);
    if (ec) co_return Error::New("dial tcp " + address + ": " + ec.message());
    co_return net::MakeTcpStream(std::move(sock));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::atomic<bool> hang{false};
  std::mutex mu;
  std::vector<std::string> calls;
};

// A loopback listener whose connections run `fn` (plain TCP or TLS per constructor).
class Origin {
 public:
  using Sock = tcp::socket;
  using TlsFn = std::function<awaitable<void>(ssl::stream<tcp::socket>&)>;
  using PlainFn = std::function<awaitable<void>(tcp::socket&)>;

  Origin(net::Runtime& rt, std::shared_ptr<ssl::context> ctx, TlsFn fn) : st_(std::make_shared<State>(rt)) {
    st_->ctx = std::move(ctx);
    st_->tls = std::move(fn);
    start(rt);
  }
  Origin(net::Runtime& rt, PlainFn fn) : st_(std::make_shared<State>(rt)) {
    st_->plain = std::move(fn);
    start(rt);
  }
  ~Origin() {
    std::promise<void> p;
    // The acceptor is closed on its own executor, and the destructor waits until that has
    // happened. The accept loop then sees the failed or late accept and returns.
    asio::post(st_->acc.get_executor(), [&] {
      st_->acc.close();
      p.set_value();
    });
    p.get_future().wait();
  }
  unsigned short port() const { return port_; }
  int connections() const { return st_->conns.load(); }

 private:
  // Shared with the accept loop, which may still be finishing when the origin is gone.
  struct State {
    // Port 0 picks a free ephemeral port, and start reads it back for port().
    explicit State(net::Runtime& rt) : acc(rt.context(), {asio::ip::make_address("127.0.0.1"), 0}) {}
    tcp::acceptor acc;
    std::atomic<int> conns{0};
    std::shared_ptr<ssl::context> ctx;
    TlsFn tls;
    PlainFn plain;
  };

  void start(net::Runtime& rt) {
    port_ = st_->acc.local_endpoint().port();
    net::Spawn(st_->acc.get_executor(), acceptLoop(rt, st_));
  }
  static awaitable<void> serveTls(std::shared_ptr<State> st, tcp::socket s) {
    ssl::stream<tcp::socket> stream(std::move(s), *st->ctx);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow);
    // A connection whose TLS handshake fails ends without the script being called.
    if (hec) co_return;
    co_await st->tls(stream);
  }
  static awaitable<void> servePlain(std::shared_ptr<State> st, tcp::socket s) { co_await st->plain(s); }
  static awaitable<void> acceptLoop(net::Runtime& rt, std::shared_ptr<State> st) {
    for (;;) {
      // Each connection gets a fresh strand, so scripted origins serve connections concurrently.
      auto strand = rt.make_strand();
      tcp::socket s(strand);
      auto [ec] = co_await st->acc.async_accept(s, use_nothrow);
      // A connection accepted just as the acceptor closes is dropped, not served.
      if (ec || !st->acc.is_open()) co_return;
      // The count includes connections whose TLS handshake later fails.
      st->conns++;
      if (st->tls)
        net::Spawn(strand, serveTls(st, std::move(s)));
      else
        net::Spawn(strand, servePlain(st, std::move(s)));
    }
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

// The engine with its front-end server on loopback.
struct Proxy {
  Proxy(net::Runtime& rt, std::shared_ptr<SSLBumpHandler> h, ServerOptions opts = {})
      : rt(rt),
        handler(std::move(h)),
        acc(std::make_shared<tcp::acceptor>(rt.context(), tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0})) {
    // The port is read back before the serve loop starts, so tests can connect as soon as the
    // constructor returns.
    port = acc->local_endpoint().port();
    net::Spawn(acc->get_executor(), serve(acc, handler, opts));
  }
  ~Proxy() {
    std::promise<void> p;
    asio::post(acc->get_executor(), [&] {
      acc->close();
      p.set_value();
    });
    p.get_future().wait();
  }
  // The loop owns the acceptor too: an accept that completes as it is closed
  // must not find it destroyed.
  static awaitable<void> serve(std::shared_ptr<tcp::acceptor> a, std::shared_ptr<SSLBumpHandler> h,
                               ServerOptions opts) {
    co_await Serve(*a, std::move(h), opts);
  }
  net::Runtime& rt;
  std::shared_ptr<SSLBumpHandler> handler;
  std::shared_ptr<tcp::acceptor> acc;
  unsigned short port = 0;
};

inline const CertIssuer::Options& SharedIssuerKeys() {
  // Keys are generated once per process, so every engine reuses the same leaf and untrusted-CA
  // keys.
  static CertIssuer::Options o = [] {
    CertIssuer::Options x;
    x.leafKey = GenerateRSAKey(2048).value;
    x.untrustedCaKey = GenerateRSAKey(2048).value;
    return x;
  }();
  return o;
}

// The engine's PKI: enrolled CA (trusted by the test browser) and an origin CA that
// the engine's trust store holds.
struct Pki {
  // Members initialise in declaration order: originLeaf is signed by originCA, and trust adds
  // originCA, so this order must be kept.
  testing::TestCert enrolled = testing::MakeCA("Enrolled Test CA");
  testing::TestCert originCA = testing::MakeCA("Origin Test Root");
  testing::TestCert originLeaf = testing::MakeLeaf(originCA);
  std::shared_ptr<TrustStore> trust = [this] {
    auto t = std::make_shared<TrustStore>();
    t->Add(originCA.cert.get());
    return t;
  }();
};

struct Timeouts {
  Clock::duration connect = 5s, forward = 5s, idle = 5s;
};

inline std::shared_ptr<SSLBumpHandler> MakeEngine(const Pki& pki, std::shared_ptr<Handler> https,
                                                  std::shared_ptr<Handler> plain, std::shared_ptr<SessionDialer> dialer,
                                                  Timeouts t = {}) {
  HandlerOptions o;
  o.trust = pki.trust;
  o.issuer = SharedIssuerKeys();
  auto h = NewHandler(pki.enrolled.cert, pki.enrolled.key, std::move(plain), std::move(https),
                      std::make_shared<UAResolver>(), std::move(dialer), t.connect, t.forward, t.idle, {}, {}, o);
  // An error fails the test but still returns whatever value came back.
  EXPECT_FALSE(h.err) << h.err.message();
  return h.value;
}

// Reads one response head (and nothing more) byte by byte from a raw socket.
inline awaitable<std::string> ReadRawHead(tcp::socket& s) {
  std::string head;
  char ch;
  // Stops at the blank line that ends the head, at 8192 bytes, or at a read error. Reading one
  // byte at a time leaves any later bytes, such as TLS records, unread on the socket.
  while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&ch, 1), use_nothrow);
    if (ec || n == 0) break;
    head.push_back(ch);
  }
  co_return head;
}

// A browser: CONNECT through the proxy, then TLS trusting the enrolled CA.
struct Browser {
  std::shared_ptr<ssl::context> ctx;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buf;
  std::string connectAnswer;

  static awaitable<std::unique_ptr<Browser>> Open(unsigned short proxyPort, std::string authority, const Pki& pki,
                                                  std::string sni = "localhost", SSL_SESSION* resume = nullptr,
                                                  int maxVersion = 0) {
    auto b = std::make_unique<Browser>();
    b->ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // 0 keeps the library default. Any other value caps the TLS version the client offers.
    if (maxVersion) SSL_CTX_set_max_proto_version(b->ctx->native_handle(), maxVersion);
    auto pem = pki.enrolled.CertPem();
    b->ctx->add_certificate_authority(asio::buffer(pem));
    b->ctx->set_verify_mode(ssl::verify_peer);
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), proxyPort}, use_nothrow);
    if (ec) co_return nullptr;
    // Session=s1 in the User-Agent is what UAResolver extracts as the session ID.
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                      "\r\nUser-Agent: Mozilla/5.0 Session=s1 Role=r1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), use_nothrow);
    b->connectAnswer = co_await ReadRawHead(s);
    // Any answer other than a bare 200 returns the browser with tls null, so a test can inspect
    // connectAnswer.
    if (b->connectAnswer != "HTTP/1.1 200 OK\r\n\r\n") co_return b;
    b->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(s), *b->ctx);
    SSL_set_tlsext_host_name(b->tls->native_handle(), sni.c_str());
    if (resume) SSL_set_session(b->tls->native_handle(), resume);
    // SNI and hostname verification both use sni, so the engine's forged leaf must name it.
    b->tls->set_verify_callback(ssl::host_name_verification(sni));
    auto [hec] = co_await b->tls->async_handshake(ssl::stream_base::client, use_nothrow);
    // A failed handshake leaves tls null, and tests check for that.
    if (hec) b->tls.reset();
    co_return b;
  }

  awaitable<std::tuple<error_code, http::response<http::string_body>>> Get(std::string target,
                                                                           std::string extraHeaders = "") {
    // Host is always localhost, whatever the target. Each extra header must end in CRLF.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
    auto [wec, wn] = co_await asio::async_write(*tls, asio::buffer(req), use_nothrow);
    (void)wn;
    http::response<http::string_body> res;
    if (wec) co_return std::tuple{wec, std::move(res)};
    auto [ec, n] = co_await http::async_read(*tls, buf, res, use_nothrow);
    (void)n;
    co_return std::tuple{ec, std::move(res)};
  }

  // The next read's outcome once the tunnel has nothing more to say.
  awaitable<error_code> ReadEnd() {
    char c;
    auto [ec, n] = co_await tls->async_read_some(asio::buffer(&c, 1), use_nothrow);
    // Any received byte reports message_size, so a test can tell leftover data apart from the
    // tunnel's close.
    if (!ec && n > 0) co_return error_code(asio::error::message_size);
    co_return ec;
  }
};

}  // namespace wp::bump::testenv
