#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_pki.hpp"
#include "util/format.hpp"
#include "wire/ws_dialer.hpp"
#include "wire/ws_test_server.hpp"

namespace wp::wire {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using wstest::PlainWs;
using wstest::TlsWs;
using wstest::tcp;
using wstest::use_nothrow;

WsDialer::Options Opts(std::string roots = {}, bool insecure = false, Clock::duration timeout = {}) {
  WsDialer::Options o;
  o.root_cas_pem = std::move(roots);
  o.insecure = insecure;
  o.handshake_timeout = timeout;
  return o;
}

ProxyEnvironment Env(std::string http, std::string https, std::string no = {}) {
  ProxyEnvironment e;
  e.http_proxy = std::move(http);
  e.https_proxy = std::move(https);
  e.no_proxy = std::move(no);
  return e;
}

class WsDialerTest : public wstest::WsFixture {
 protected:
  std::shared_ptr<WsDialer> Dialer(WsDialer::Options o) {
    if (!o.proxy) o.proxy = ProxyEnvironment{};
    o.executor = rt.executor();
    auto d = WsDialer::New(std::move(o));
    EXPECT_TRUE(d.ok()) << d.err.message();
    return d.value;
  }
  // Sends one message over the dialled connection and expects it back.
  void ExpectEcho(WsDialResult& conn) {
    auto trans = NewWsTransport(std::move(conn.ws), NewRemoteAddr("tcp", "peer"));
    EXPECT_FALSE(Run(trans->WriteMessage(BinaryMessage, std::string_view("ping?"))));
    auto r = Run(trans->ReadMessage());
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "ping?");
    Run(trans->Close());
  }
};

TEST_F(WsDialerTest, PlainHandshakeCarriesHeadersAndReturnsCookies) {
  auto& srv = Server<PlainWs>(wstest::Echo<PlainWs>);
  srv.set_cookies = {"LB=first; Path=/", "other=x", "LB=second"};
  http::fields extra;
  extra.set(http::field::cookie, "LB=abc");
  auto conn = Run(Dialer(Opts())->Dial(Sprintf("ws://127.0.0.1:%d/api/icap?x=1", srv.port()), extra));
  ASSERT_TRUE(conn.ok()) << conn.err.message();
  std::vector<std::string> cookies;
  auto range = conn.value->response.equal_range(http::field::set_cookie);
  for (auto it = range.first; it != range.second; ++it) cookies.emplace_back(it->value());
  EXPECT_EQ(cookies, srv.set_cookies);
  ExpectEcho(*conn.value);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.target(), "/api/icap?x=1");
  EXPECT_EQ(req[http::field::cookie], "LB=abc");
  EXPECT_EQ(req[http::field::host], Sprintf("127.0.0.1:%d", srv.port()));
  EXPECT_EQ(req.count(http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(req.count(http::field::sec_websocket_extensions), 0u);  // no compression offered
}

TEST_F(WsDialerTest, TlsTrustsOnlyTheGivenRoots) {
  auto ca = testing::MakeCA();
  auto other_ca = testing::MakeCA("Other Root");
  auto leaf = testing::MakeLeaf(ca);
  auto wrong_name = testing::MakeLeaf(ca, "elsewhere.test", {"elsewhere.test"}, {});
  auto& good = Server<TlsWs>(wstest::Echo<TlsWs>, testing::ServerContext(leaf));
  auto& misnamed = Server<TlsWs>(wstest::Echo<TlsWs>, testing::ServerContext(wrong_name));
  struct Case {
    const char* name;
    std::string roots;
    bool insecure;
    unsigned short port;
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted CA, IP name", ca.CertPem(), false, good.port(), "127.0.0.1", true},
      {"trusted CA, DNS name", ca.CertPem(), false, good.port(), "localhost", true},
      {"two roots, second trusted", other_ca.CertPem() + ca.CertPem(), false, good.port(), "127.0.0.1", true},
      {"unknown CA", other_ca.CertPem(), false, good.port(), "127.0.0.1", false},
      {"unknown CA, insecure", other_ca.CertPem(), true, good.port(), "127.0.0.1", true},
      {"name mismatch", ca.CertPem(), false, misnamed.port(), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Dialer(Opts(c.roots, c.insecure));
    auto conn = Run(d->Dial(Sprintf("wss://%s:%d/", c.host, c.port)));
    ASSERT_EQ(conn.ok(), c.ok) << conn.err.message();
    if (conn.ok()) ExpectEcho(*conn.value);
  }
}

TEST_F(WsDialerTest, RootsWithoutCertificateAreRefused) {
  auto o = Opts("not a certificate");
  o.executor = rt.executor();
  auto d = WsDialer::New(o);
  EXPECT_FALSE(d.ok());
}

TEST_F(WsDialerTest, HandshakeTimeLimit) {
  EXPECT_EQ(Dialer(Opts())->HandshakeTimeout(), 10s);
  EXPECT_EQ(Dialer(Opts({}, false, -1s))->HandshakeTimeout(), 10s);
  EXPECT_EQ(Dialer(Opts({}, false, 3s))->HandshakeTimeout(), 3s);

  // A server that accepts the connection and never answers.
  tcp::acceptor silent(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto conn = Run(Dialer(Opts({}, false, 200ms))->Dial(Sprintf("ws://127.0.0.1:%d/", silent.local_endpoint().port())));
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.err.message(), HasSubstr("timeout"));
}

// An HTTP CONNECT proxy on loopback that sends every tunnel to one backend port,
// whatever host the client names, and records the requests.
class ConnectProxy {
 public:
  ConnectProxy(net::Runtime& rt, unsigned short backend, int status = 200)
      : rt_(rt), acceptor_(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), backend_(backend),
        status_(status) {
    net::Spawn(acceptor_.get_executor(), Loop());
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  awaitable<void> Loop() {
    for (;;) {
      auto strand = asio::make_strand(rt_.context());
      auto [ec, sock] = co_await acceptor_.async_accept(strand, use_nothrow);
      if (ec) co_return;
      net::Spawn(strand, Tunnel(std::move(sock)));
    }
  }
  static awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 8192> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use_nothrow);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  awaitable<void> Tunnel(tcp::socket sock) {
    auto client = std::make_shared<tcp::socket>(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(*client, buf, req, use_nothrow);
    if (ec) co_return;
    {
      std::lock_guard l(mu_);
      seen_.push_back(Sprintf("%s %s auth=%s", std::string(req.method_string()), std::string(req.target()),
                              std::string(req[http::field::proxy_authorization])));
    }
    http::response<http::empty_body> res{static_cast<http::status>(status_), 11};
    if (status_ != 200) {
      co_await http::async_write(*client, res, use_nothrow);
      co_return;
    }
    auto backend = std::make_shared<tcp::socket>(client->get_executor());
    auto [cec] = co_await backend->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_), use_nothrow);
    if (cec) co_return;
    co_await http::async_write(*client, res, use_nothrow);
    using namespace asio::experimental::awaitable_operators;
    co_await (Pump(client, backend) && Pump(backend, client));
  }

  net::Runtime& rt_;
  tcp::acceptor acceptor_;
  unsigned short backend_;
  int status_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Sets an environment variable for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

TEST_F(WsDialerTest, TunnelsThroughTheEnvironmentsProxy) {
  auto ca = testing::MakeCA();
  auto leaf = testing::MakeLeaf(ca, "backend.test", {"backend.test"}, {});
  auto& srv = Server<TlsWs>(wstest::Echo<TlsWs>, testing::ServerContext(leaf));
  auto proxy = std::make_unique<ConnectProxy>(rt, srv.port());
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(var);
    ScopedEnv env(var, Sprintf("http://user:s3cret@127.0.0.1:%d", proxy->port()));
    // The proxy resolves the name: this host never looks backend.test up.
    auto d = WsDialer::New([&] {
      auto o = Opts(ca.CertPem());
      o.executor = rt.executor();
      return o;
    }());
    ASSERT_TRUE(d.ok());
    auto conn = Run(d.value->Dial("wss://backend.test/control"));
    ASSERT_TRUE(conn.ok()) << conn.err.message();
    ExpectEcho(*conn.value);
  }
  EXPECT_THAT(proxy->Seen(), ::testing::ElementsAre("CONNECT backend.test:443 auth=Basic dXNlcjpzM2NyZXQ=",
                                                    "CONNECT backend.test:443 auth=Basic dXNlcjpzM2NyZXQ="));

  auto refusing = std::make_unique<ConnectProxy>(rt, srv.port(), 403);
  ScopedEnv env("HTTPS_PROXY", Sprintf("127.0.0.1:%d", refusing->port()));
  auto d = WsDialer::New([&] {
      auto o = Opts(ca.CertPem());
      o.executor = rt.executor();
      return o;
    }());
  ASSERT_TRUE(d.ok());
  auto conn = Run(d.value->Dial("wss://backend.test/control"));
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.err.message(), HasSubstr("403"));
  EXPECT_EQ(refusing->Seen().size(), 1u);
  rt.Stop();  // no proxy task outlives its object
}

TEST(ProxyEnvironmentTest, Choice) {
  ProxyEnvironment env = Env("http://plain-proxy:3128", "tls-proxy:8080",
                             " internal.test, .corp.test ,10.1.0.0/16, 192.0.2.7, skip.test:8443");
  struct Case {
    const char* scheme;
    const char* host;
    const char* port;
    std::string proxy;  // host:port, or empty for direct
  };
  const std::vector<Case> cases = {
      {"wss", "backend.test", "443", "tls-proxy:8080"},
      {"ws", "backend.test", "80", "plain-proxy:3128"},
      {"wss", "internal.test", "443", ""},
      {"wss", "api.internal.test", "443", ""},
      {"wss", "corp.test", "443", "tls-proxy:8080"},  // ".corp.test" covers subdomains only
      {"wss", "a.corp.test", "443", ""},
      {"wss", "10.1.2.3", "443", ""},
      {"wss", "10.2.0.1", "443", "tls-proxy:8080"},
      {"wss", "192.0.2.7", "443", ""},
      {"wss", "skip.test", "8443", ""},
      {"wss", "skip.test", "443", "tls-proxy:8080"},
      {"wss", "localhost", "443", ""},
      {"wss", "127.0.0.1", "443", ""},
      {"wss", "::1", "443", ""},
  };
  for (const auto& c : cases) {
    auto p = env.ProxyFor(c.scheme, c.host, c.port);
    ASSERT_TRUE(p.ok()) << p.err.message();
    EXPECT_EQ(p.value ? p.value->host + ":" + p.value->port : "", c.proxy) << c.scheme << "://" << c.host << ":" << c.port;
  }
  EXPECT_FALSE(Env("", "http://p:1", "*").ProxyFor("wss", "x.test", "443").value);
  EXPECT_FALSE(Env("http://p:1", "").ProxyFor("wss", "x.test", "443").value);
  EXPECT_FALSE(Env("", "socks5://p:1").ProxyFor("wss", "x.test", "443").ok());
}

}  // namespace
}  // namespace wp::wire
