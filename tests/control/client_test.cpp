/*
 * Tests the control client against a FakeBackend that plays the server over a loopback WebSocket.
 * Each test gives the backend a handler that scripts the server side of the exchange, while the
 * test drives the client on the Fixture's two-thread runtime. Connect runs registration
 * synchronously, and StartRun spawns the receive loop, whose end tests await through a future.
 * Promises carry values from backend threads to the test thread. Some handlers block on a future
 * so the test can inspect the shared CredCache at a fixed point in the exchange.
 */
#include "control/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "config/settings.hpp"
#include "control/fake_backend.hpp"
#include "control/supervisor.hpp"
#include "support/run_on.hpp"
#include "support/test_pki.hpp"

namespace wp::control {
namespace {

using namespace std::chrono_literals;
using namespace testing;

using wp::testing::RunSync;

// Makes the CA once per process through a function-local static, so every test's parameters carry
// the same PEM and the key is generated only once.
const std::string& TrustAnchor() {
  static const std::string pem = wp::testing::MakeCA().CertPem();
  return pem;
}

// The constructor starts the runtime, so every test can run coroutines at once.
struct Fixture : ::testing::Test {
  Fixture() { rt.Start(); }
  ClientParameters Params(const std::string& url) {
    ClientParameters p;
    p.BaseURL = url;
    p.TrustAnchorCertificate = TrustAnchor();
    p.ClientID = "client-1";
    p.ClientSecret = "s3cret-value";
    p.Protocol = "rdp-proxy";
    p.ServiceIdentifier = "svc-1";
    // Sharing the fixture's cache with the client lets tests inspect what the client stores and
    // preload credentials before it starts.
    p.CredCache = cache;
    return p;
  }
  // A failure is recorded as a non-fatal expectation with the error text; callers must still check
  // the returned pointer with ASSERT_TRUE before use.
  std::shared_ptr<Client> Connect(ClientParameters p) {
    auto r = RunSync(rt, Client::NewClient(std::move(p)));
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
  // Runs the receive loop in the background; the future is ready when it returns.
  std::shared_future<void> StartRun(std::shared_ptr<Client> c) {
    // The promise is held by shared_ptr and the client is captured by value, because the spawned
    // coroutine outlives this call; the shared_future can be waited on from the test thread.
    auto p = std::make_shared<std::promise<void>>();
    std::shared_future<void> f = p->get_future().share();
    net::Spawn(rt.executor(), [c, p]() -> net::awaitable<void> {
      co_await c->Run();
      p->set_value();
    });
    return f;
  }

  // rt is declared before cache, so it is constructed first and cache's initializer can use its
  // executor.
  net::Runtime rt{2};
  std::shared_ptr<CredCache> cache = std::make_shared<CredCache>(rt.executor(), 50ms);
};

using ClientTest = Fixture;

// The backend sends three Set-Cookie headers. The expectations below require the client to send
// its initial cookie, then take the value of the last Set-Cookie whose name matches its own
// (lb=second), drop attributes such as Path and HttpOnly, and ignore other names.
TEST_F(ClientTest, RegistersAndKeepsTheCertificateAndCookie) {
  std::promise<std::pair<wire::RegistrationRequest_v3, std::string>> seen;
  FakeBackend backend(
      [&](Ws& ws, const auto& req) {
        wire::RegistrationReply reply;
        reply.Success = true;
        reply.Subnets = {"10.0.0.0/8"};
        reply.Cert = "CERT-PEM";
        reply.CA = "CA-PEM";
        auto got = Register(ws, reply);
        // The handler receives the upgrade request, so the Cookie header the client sent can be
        // checked here.
        seen.set_value({got, std::string(req[http::field::cookie])});
        beast::flat_buffer b;
        // The blocking read keeps the connection open until Close; the resulting exception is
        // swallowed by FakeBackend.
        ws.read(b);  // until the client closes
      },
      {"lb=first; Path=/", "other=x", "lb=second; HttpOnly"});

  auto p = Params(backend.Url());
  p.CSR = "CSR-PEM";
  p.Cookie = HttpCookie{"lb", "initial"};
  auto c = Connect(p);
  ASSERT_TRUE(c);
  auto [req, cookie_header] = seen.get_future().get();
  EXPECT_EQ(req.Version, 100003u);
  EXPECT_EQ(req.ClientID, "client-1");
  EXPECT_EQ(req.ClientSecret, "s3cret-value");
  EXPECT_EQ(req.Protocol, "rdp-proxy");
  EXPECT_EQ(req.CSR, "CSR-PEM");
  // The client fills the hostname from the machine it runs on, so only non-emptiness is checked.
  EXPECT_FALSE(req.Hostname.empty());
  EXPECT_EQ(cookie_header, "lb=initial");

  EXPECT_EQ(c->GetSessionCookie(), (HttpCookie{"lb", "second"}));
  EXPECT_EQ(c->GetICAPIMCertificate(), (std::pair<std::string, std::string>{"CERT-PEM", "CA-PEM"}));
  EXPECT_EQ(c->AllowedSubnets(), std::vector<std::string>{"10.0.0.0/8"});
  RunSync(rt, c->Close());
}

// With no initial cookie, a Set-Cookie from the server must not become the session cookie.
TEST_F(ClientTest, CookieIsNotAdoptedWhenTheClientHasNone) {
  FakeBackend backend([&](Ws& ws, const auto&) { Register(ws); ws.read(*std::make_unique<beast::flat_buffer>()); },
                      {"lb=new"});
  auto c = Connect(Params(backend.Url()));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->GetSessionCookie());
  RunSync(rt, c->Close());
}

// Each case gets its own backend, whose destructor joins its threads before the next iteration.
// The short reply timeout keeps the silent case at about 200 ms.
TEST_F(ClientTest, RegistrationFailures) {
  struct Case {
    const char* name;
    std::function<void(Ws&)> backend;
    std::string want;
  };
  auto reply = [](bool ok, std::uint32_t version, std::string msg) {
    wire::RegistrationReply r;
    r.Success = ok;
    r.Version = version;
    r.Message = std::move(msg);
    return r;
  };
  std::vector<Case> cases = {
      {"refused", [&](Ws& ws) { Register(ws, reply(false, 100001, "client is not authorized")); },
       "client is not authorized"},
      {"version", [&](Ws& ws) { Register(ws, reply(true, 100002, "")); },
       "Failed to decode registration reply: Unsupported protocol version 100002"},
      {"unexpected type",
       [](Ws& ws) {
         Expect<wire::RegistrationRequest_v3>(ws);
         WriteControl(ws, 0x27, {});
       },
       "Received unexpected message while waiting for registration reply"},
      {"too long",
       [](Ws& ws) {
         Expect<wire::RegistrationRequest_v3>(ws);
         // A payload of 16385 zero bytes must be refused by its length alone, before any decoding.
         WriteControl(ws, 0x25, std::vector<std::uint8_t>(16385, 0));
       },
       "Too long registration reply"},
      {"undecodable",
       [](Ws& ws) {
         Expect<wire::RegistrationRequest_v3>(ws);
         WriteControl(ws, 0x25, {0, 1});
       },
       "Failed to decode registration reply"},
      {"silent backend",
       [](Ws& ws) {
         Expect<wire::RegistrationRequest_v3>(ws);
         beast::flat_buffer b;
         ws.read(b);
       },
       "Failed to receive registration reply: i/o timeout"},
  };
  for (const auto& tc : cases) {
    // Capturing tc by reference is sound because the backend, and with it every handler thread,
    // ends within this iteration.
    FakeBackend backend([&](Ws& ws, const auto&) { tc.backend(ws); });
    auto p = Params(backend.Url());
    p.Timeouts.RegistrationReply = 200ms;
    auto r = RunSync(rt, Client::NewClient(p));
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.err.message(), tc.want) << tc.name;
    // No error text may echo the client secret.
    EXPECT_EQ(r.err.message().find("s3cret"), std::string::npos);
  }
}

// An unparsable PEM must fail NewClient before it dials; Connections() staying 0 proves no TCP
// connection was accepted.
TEST_F(ClientTest, BadTrustAnchorFailsBeforeAnyConnection) {
  FakeBackend backend([](Ws&, const auto&) {});
  auto p = Params(backend.Url());
  p.TrustAnchorCertificate = "not a certificate";
  auto r = RunSync(rt, Client::NewClient(p));
  EXPECT_EQ(r.err.message(), "Failed to parse Corvel trust anchor certificate");
  EXPECT_EQ(backend.Connections(), 0);
}

wire::WebServiceObject Target(std::string address, std::string rand) {
  wire::WebServiceObject o;
  o.SessionID = "sess-1";
  o.Address = std::move(address);
  o.RandomKey = std::move(rand);
  o.Hostname = "received-and-ignored";
  return o;
}

// Script: announce req-1 with two targets, then stop until the test has checked the cache. Next
// comes req-2, which carries an extender route; this client has no ExtenderConnectURL, so req-2
// must be refused. Then close sess-1 with req-3, and finally close the socket with going_away.
// That close must not be logged as a receive failure.
TEST_F(ClientTest, AnnouncedSessionsEnterTheCacheAndClosesRemoveThem) {
  std::promise<void> announced, closed;
  std::promise<std::pair<wire::WebConnectionReply, std::vector<std::uint8_t>>> reply1;
  std::promise<wire::WebConnectionReply> refused;
  std::promise<wire::WebConnectionCloseReply> close_reply;
  std::promise<void> checked;
  FakeBackend backend([&](Ws& ws, const auto&) {
    Register(ws);
    wire::WebConnectionRequest_v2 req;
    req.ID = "req-1";
    req.SessionID = "sess-1";
    req.WebServiceObject = {Target("https://a.example.test:8443/login", "r1"), Target("http://b.example.test", "r2")};
    Send(ws, req);
    auto raw = ReadControl(ws);
    wire::WebConnectionReply rep;
    wire::Unmarshal(raw.payload, rep);
    reply1.set_value({rep, raw.payload});
    checked.get_future().wait();  // the test looks at the cache before the close below

    // The copy keeps both targets, so only the route and the IDs differ from req-1.
    wire::WebConnectionRequest_v2 routed = req;
    routed.ID = "req-2";
    routed.SessionID = "sess-2";
    routed.ExtenderRoute = "ext-a";
    Send(ws, routed);
    refused.set_value(Expect<wire::WebConnectionReply>(ws));

    wire::WebConnectionCloseRequest close;
    close.ID = "req-3";
    close.SessionID = "sess-1";
    Send(ws, close);
    close_reply.set_value(Expect<wire::WebConnectionCloseReply>(ws));
    ws.close(websocket::close_code::going_away);
  });
  auto c = Connect(Params(backend.Url()));
  ASSERT_TRUE(c);
  ::testing::internal::CaptureStderr();
  auto run = StartRun(c);

  auto [rep, raw] = reply1.get_future().get();
  // The reply record byte for byte: version, ID, empty status, empty details.
  std::vector<std::uint8_t> want = {0x00, 0x01, 0x86, 0xA1, 0, 0, 0, 5, 'r', 'e', 'q', '-', '1', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(raw, want);
  // The lambda confines the ASSERTs: a failure returns only from the lambda, checked is still set,
  // and the backend thread does not block forever.
  [&] {
    auto [list, found] = cache->GetCredentials("sess-1");
    ASSERT_TRUE(found);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Hostname, "https://a.example.test");
    EXPECT_EQ(list[1].Hostname, "http://b.example.test");
    EXPECT_EQ(cache->GetServiceID("sess-1"), "svc-1");
  }();
  checked.set_value();

  auto no_ext = refused.get_future().get();
  EXPECT_EQ(no_ext.ID, "req-2");
  EXPECT_EQ(no_ext.Status, "Extender routing is not enabled in web-proxy");
  // A refused announcement leaves nothing in the cache.
  EXPECT_FALSE(cache->GetCredentials("sess-2").second);

  auto cr = close_reply.get_future().get();
  EXPECT_EQ(cr.ID, "req-3");
  EXPECT_EQ(cr.Status, "");
  // The credential list for sess-1 is gone as soon as the close has been handled; waiting for Run
  // makes sure that handling is over.
  run.wait();
  EXPECT_FALSE(cache->GetCredentials("sess-1").second);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("failed to receive server message"), std::string::npos) << err;
}

TEST_F(ClientTest, ConcurrentResolutionsEachGetTheirOwnReply) {
  cache->SetCredentials("sess-1", {Target("https://a.example.test/", "rand-a"), Target("https://b.example.test/", "rand-b")});
  FakeBackend backend([&](Ws& ws, const auto&) {
    Register(ws);
    auto first = Expect<wire::ResolveSessionRequest>(ws);
    auto second = Expect<wire::ResolveSessionRequest>(ws);
    // Answer in reverse order; each reply names the target of its own request.
    for (const auto* r : {&second, &first}) {
      wire::ResolveSessionReply reply;
      reply.ID = r->ID;
      reply.SessionID = r->SessionID;
      reply.WebServiceObject = r->Rand == "rand-a" ? Target("https://a.example.test/", "rand-a")
                                                   : Target("https://b.example.test/", "rand-b");
      reply.WebServiceObject.Password = "pw-for-" + r->Rand;
      Send(ws, reply);
    }
    // A late duplicate for an id nobody waits for any more.
    wire::ResolveSessionReply late;
    late.ID = first.ID;
    late.SessionID = "sess-1";
    Send(ws, late);
    // A reply whose random key matches no record.
    auto third = Expect<wire::ResolveSessionRequest>(ws);
    wire::ResolveSessionReply wrong;
    wrong.ID = third.ID;
    wrong.SessionID = "sess-1";
    wrong.WebServiceObject = Target("https://a.example.test/", "other-rand");
    wrong.WebServiceObject.Password = "pw";
    Send(ws, wrong);
    beast::flat_buffer b;
    ws.read(b);
  });
  auto c = Connect(Params(backend.Url()));
  ASSERT_TRUE(c);
  auto run = StartRun(c);

  std::promise<Result<std::string>> a, b;
  // Both requests are spawned before either result is awaited, so they are outstanding together on
  // the two-thread runtime.
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> { a.set_value(co_await c->ResolveSession("sess-1", "rand-a")); });
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> { b.set_value(co_await c->ResolveSession("sess-1", "rand-b")); });
  auto ra = a.get_future().get();
  auto rb = b.get_future().get();
  ASSERT_TRUE(ra.ok()) << ra.err.message();
  ASSERT_TRUE(rb.ok()) << rb.err.message();
  EXPECT_EQ(ra.value, "pw-for-rand-a");
  EXPECT_EQ(rb.value, "pw-for-rand-b");
  auto list = cache->GetCredentials("sess-1").first;
  // The cache keeps insertion order, so index 0 is the rand-a target.
  EXPECT_EQ(list[0].Password, "pw-for-rand-a");
  EXPECT_EQ(list[1].Password, "pw-for-rand-b");

  auto rc = RunSync(rt, c->ResolveSession("sess-1", "rand-a"));
  EXPECT_EQ(rc.err.message(), "Error resolving credentials: No credentials found for session");
  RunSync(rt, c->Close());
  run.wait();
}

// The first request is known to be sent before the second is spawned, so the two cover two states:
// waiting for a reply, and being sent or queued. Both must fail once the socket drops, and so must
// any later request.
TEST_F(ClientTest, LostConnectionFailsOutstandingResolutions) {
  cache->SetCredentials("sess-1", {Target("https://a.example.test/", "rand-a")});
  std::promise<void> first_seen;
  FakeBackend backend([&](Ws& ws, const auto&) {
    Register(ws);
    Expect<wire::ResolveSessionRequest>(ws);
    first_seen.set_value();
    // Writes are serialised: once the second request is here, the first one's send has
    // completed and it can only be waiting for its reply.
    Expect<wire::ResolveSessionRequest>(ws);
    ws.next_layer().close();  // the backend vanishes without a reply
  });
  auto p = Params(backend.Url());
  p.Timeouts.ResolveSession = 1h;  // only the end of the connection can release the request
  auto c = Connect(p);
  ASSERT_TRUE(c);
  auto run = StartRun(c);
  std::promise<Result<std::string>> first, second;
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> { first.set_value(co_await c->ResolveSession("sess-1", "rand-a")); });
  first_seen.get_future().get();
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> { second.set_value(co_await c->ResolveSession("sess-1", "rand-a")); });
  // Only the first request's error text is fixed; the second may fail at send or at wait, so only
  // its failure is checked.
  EXPECT_EQ(first.get_future().get().err.message(), "Error resolving credentials: control connection closed");
  EXPECT_FALSE(second.get_future().get().ok());
  run.wait();
  // Later requests fail at once too.
  auto later = RunSync(rt, c->ResolveSession("sess-1", "rand-a"));
  EXPECT_FALSE(later.ok());
}

// The server reads the request and never answers, so after 100 ms the client must give up with its
// own timeout message.
TEST_F(ClientTest, SilentBackendResolutionTimesOut) {
  FakeBackend backend([&](Ws& ws, const auto&) {
    Register(ws);
    Expect<wire::ResolveSessionRequest>(ws);
    beast::flat_buffer b;
    ws.read(b);
  });
  auto p = Params(backend.Url());
  p.Timeouts.ResolveSession = 100ms;
  auto c = Connect(p);
  ASSERT_TRUE(c);
  auto run = StartRun(c);
  auto r = RunSync(rt, c->ResolveSession("sess-1", "rand-a"));
  EXPECT_EQ(r.err.message(), "Error resolving credentials: no reply from the server in time");
  RunSync(rt, c->Close());
  run.wait();
}

// An unknown type code must only be logged, in decimal (0x30 is 48), and the loop goes on; the
// internal_error close that follows must be logged as a receive failure.
TEST_F(ClientTest, UnexpectedCloseIsLogged) {
  FakeBackend backend([&](Ws& ws, const auto&) {
    Register(ws);
    WriteControl(ws, 0x30, {});  // invalid type: logged, loop goes on
    ws.close(websocket::close_code::internal_error);
  });
  auto c = Connect(Params(backend.Url()));
  ASSERT_TRUE(c);
  ::testing::internal::CaptureStderr();
  StartRun(c).wait();
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Connection[control]: invalid message from server: 48"), std::string::npos) << err;
  EXPECT_NE(err.find("Connection[control]: failed to receive server message: "), std::string::npos) << err;
}

// The extender gets a connect request carrying the client secret, and the tunnel's RemoteAddr
// drops the "ext-a/" route prefix. Reads through a 4-byte buffer show that message boundaries are
// kept: "abcde" arrives as "abcd" then "e", and "fgh" never joins it. The normal close then reads
// as EOF.
TEST_F(ClientTest, ExtenderTunnelIsAByteStream) {
  std::promise<wire::ExtenderConnectRequest_v1> seen;
  std::promise<std::string> written;
  FakeBackend extender([&](Ws& ws, const auto&) {
    seen.set_value(Expect<wire::ExtenderConnectRequest_v1>(ws));
    wire::ExtenderConnectReply_v1 ok;
    ok.Success = true;
    Send(ws, ok);
    beast::flat_buffer b;
    ws.read(b);
    written.set_value(beast::buffers_to_string(b.data()));
    ws.binary(true);
    ws.write(asio::buffer(std::string("abcde")));
    ws.write(asio::buffer(std::string("fgh")));
    ws.close(websocket::close_code::normal);
  });
  FakeBackend control([&](Ws& ws, const auto&) {
    Register(ws);
    beast::flat_buffer b;
    ws.read(b);
  });
  auto p = Params(control.Url());
  p.ExtenderConnectURL = extender.Url("/extender");
  auto c = Connect(p);
  ASSERT_TRUE(c);

  auto tunnel = RunSync(rt, c->DialContext("tcp", "ext-a/target.example.test:443", 5s));
  ASSERT_TRUE(tunnel.ok()) << tunnel.err.message();
  auto req = seen.get_future().get();
  EXPECT_EQ(req.Network, "tcp");
  EXPECT_EQ(req.Address, "ext-a/target.example.test:443");
  EXPECT_EQ(req.ClientSecret, "s3cret-value");
  EXPECT_EQ(tunnel.value.RemoteAddr(), "target.example.test:443");

  // The coroutine takes the stream by value, so it stays valid while the coroutine runs.
  net::AnyStream s = tunnel.value;
  auto reads = RunSync(rt, [](net::AnyStream s) -> net::awaitable<std::vector<std::string>> {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(std::string("hello")), net::use_nothrow);
    std::vector<std::string> out;
    if (wec) co_return out;
    for (;;) {
      char buf[4];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::use_nothrow);
      if (ec) {
        out.push_back(ec == asio::error::eof ? "EOF" : ec.message());
        co_return out;
      }
      out.emplace_back(buf, n);
    }
  }(s));
  EXPECT_EQ(written.get_future().get(), "hello");
  EXPECT_EQ(reads, (std::vector<std::string>{"abcd", "e", "fgh", "EOF"}));
  s.Close();
  RunSync(rt, c->Close());
}

// Every case dials a fresh extender through a fresh client on the same control backend. The 300 ms
// dial deadline bounds the silent case, and the reply is refused once its payload reaches 1025
// bytes.
TEST_F(ClientTest, ExtenderFailures) {
  struct Case {
    const char* name;
    std::function<void(Ws&)> extender;
    std::string want;
  };
  std::vector<Case> cases = {
      {"refused",
       [](Ws& ws) {
         Expect<wire::ExtenderConnectRequest_v1>(ws);
         wire::ExtenderConnectReply_v1 no;
         no.Message = "extender ext-a is offline";
         Send(ws, no);
         beast::flat_buffer b;
         ws.read(b);
       },
       "extender ext-a is offline"},
      {"too long",
       [](Ws& ws) {
         Expect<wire::ExtenderConnectRequest_v1>(ws);
         WriteControl(ws, 0x2A, std::vector<std::uint8_t>(1025, 0));
         beast::flat_buffer b;
         ws.read(b);
       },
       "Too long extender connect reply"},
      {"wrong type",
       [](Ws& ws) {
         Expect<wire::ExtenderConnectRequest_v1>(ws);
         WriteControl(ws, 0x2C, {});
         beast::flat_buffer b;
         ws.read(b);
       },
       "Received unexpected message while waiting for extender connect reply"},
      {"silent",
       [](Ws& ws) {
         Expect<wire::ExtenderConnectRequest_v1>(ws);
         beast::flat_buffer b;
         ws.read(b);
       },
       "context deadline exceeded"},
  };
  FakeBackend control([&](Ws& ws, const auto&) {
    Register(ws);
    beast::flat_buffer b;
    ws.read(b);
  });
  for (const auto& tc : cases) {
    FakeBackend extender([&](Ws& ws, const auto&) { tc.extender(ws); });
    auto p = Params(control.Url());
    p.ExtenderConnectURL = extender.Url();
    auto c = Connect(p);
    ASSERT_TRUE(c);
    auto r = RunSync(rt, c->DialContext("tcp", "ext-a/target.example.test:443", 300ms));
    EXPECT_EQ(r.err.message(), tc.want) << tc.name;
    RunSync(rt, c->Close());
  }
}

// An announcement with an extender route makes the client verify the extender first. Because the
// extender never answers, the client must reply "Extender is unreachable" after the 200 ms verify
// timeout and keep neither the credentials nor the route.
TEST_F(ClientTest, UnreachableExtenderRefusesTheSession) {
  FakeBackend extender([](Ws& ws, const auto&) {
    Expect<wire::ExtenderVerifyRequest_v1>(ws);
    beast::flat_buffer b;
    ws.read(b);  // never answers
  });
  std::promise<wire::WebConnectionReply> reply;
  FakeBackend control([&](Ws& ws, const auto&) {
    Register(ws);
    wire::WebConnectionRequest_v2 req;
    req.ID = "req-1";
    req.SessionID = "sess-9";
    req.WebServiceObject = {Target("https://a.example.test/", "r")};
    req.ExtenderRoute = "ext-a";
    Send(ws, req);
    reply.set_value(Expect<wire::WebConnectionReply>(ws));
    beast::flat_buffer b;
    ws.read(b);
  });
  auto p = Params(control.Url());
  p.ExtenderConnectURL = extender.Url();
  p.Timeouts.ExtenderVerify = 200ms;
  auto c = Connect(p);
  ASSERT_TRUE(c);
  auto run = StartRun(c);
  auto r = reply.get_future().get();
  EXPECT_EQ(r.Status, "Extender is unreachable");
  EXPECT_FALSE(cache->GetCredentials("sess-9").second);
  EXPECT_EQ(cache->GetExtenderRoute("sess-9"), "");
  RunSync(rt, c->Close());
  run.wait();
}

TEST_F(ClientTest, StatusReportCarriesTheHostFigures) {
  config::LoadFromString("corvel_rdp_proxy_enabled = true\n");
  StoreAppId("status-app", nullptr, "rdp-proxy", HttpCookie{"lb", "v1"});
  std::promise<wire::StatusMessageRequest_v6> got;
  FakeBackend backend([&](Ws& ws, const auto&) {
    Register(ws);
    got.set_value(Expect<wire::StatusMessageRequest_v6>(ws));
    beast::flat_buffer b;
    ws.read(b);
  });
  auto p = Params(backend.Url());
  // A start time 100 seconds in the past makes the reported uptime at least 100.
  p.ExtenderStartTimeUTC =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      100;
  auto c = Connect(p);
  ASSERT_TRUE(c);
  Error err = RunSync(rt, c->StatusUpdate("Web-Proxy started at now"));
  EXPECT_FALSE(err) << err.message();
  auto msg = got.get_future().get();
  EXPECT_EQ(msg.Status, "Web-Proxy started at now");
  EXPECT_EQ(msg.Version, 100006u);
  const auto& d = msg.StatusDetails;
  EXPECT_GT(d.TotalMemory, 0);
  EXPECT_FALSE(d.HostName.empty());
  EXPECT_GE(d.ExtenderUptime, 100);
  // One RDP proxy app is stored, with cookie lb=v1, which yields "1 [lb=v1]".
  EXPECT_EQ(d.RDPProxies, "1 [lb=v1]");
  ASSERT_EQ(d.DiskMountStatuses.size(), 1u);
  EXPECT_EQ(d.DiskMountStatuses[0].Path, "/");
  DeleteAppId("status-app");
  config::LoadFromString("");
  RunSync(rt, c->Close());

  // A closed connection: the report cannot go out.
  err = RunSync(rt, c->StatusUpdate(""));
  EXPECT_TRUE(err.message().starts_with("Failed to send status message request: ")) << err.message();
}

}  // namespace
}  // namespace wp::control
