#include "control/client_conn.hpp"

#include <gtest/gtest.h>

#include <future>

#include "control/fake_backend.hpp"
#include "support/run_on.hpp"
#include "support/test_pki.hpp"

namespace wp::control {
namespace {

using namespace std::chrono_literals;
using namespace testing;

using wp::testing::RunSync;

class Registry : public ClientRegistry {
 public:
  void addClient(std::shared_ptr<Client> c) override {
    std::lock_guard l(mu);
    ++added;
    live = c;
  }
  void removeClient(const std::shared_ptr<Client>& c) override {
    std::lock_guard l(mu);
    ++removed;
    if (live == c) live.reset();
  }
  std::mutex mu;
  int added = 0, removed = 0;
  std::shared_ptr<Client> live;
};

// What the enrolment and exit hooks saw.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> csrs = {"CSR-PEM"};  // handed out in order, then ""
  int asked = 0;
  std::vector<std::pair<std::string, std::string>> written;
  std::vector<std::string> fatals;
  int exits = 0;

  EnrolmentHooks Hooks() {
    EnrolmentHooks h;
    h.GetCSR = [this]() -> net::awaitable<std::string> {
      std::lock_guard l(mu);
      ++asked;
      std::string csr = asked <= static_cast<int>(csrs.size()) ? csrs[asked - 1] : "";
      co_return csr;
    };
    h.WriteCertificate = [this](std::string_view cert, std::string_view ca) {
      std::lock_guard l(mu);
      written.emplace_back(cert, ca);
    };
    h.Fatal = [this](const std::string& text) {
      std::lock_guard l(mu);
      fatals.push_back(text);
    };
    h.ExitRegistered = [this] {
      std::lock_guard l(mu);
      ++exits;
    };
    return h;
  }
};

wire::RegistrationReply Reply(std::string cert, std::string ca) {
  wire::RegistrationReply r;
  r.Success = true;
  r.Cert = std::move(cert);
  r.CA = std::move(ca);
  return r;
}

struct ClientConnTest : ::testing::Test {
  ClientConnTest() { rt.Start(); }
  ClientParameters Params(const std::string& url) {
    static const std::string anchor = wp::testing::MakeCA().CertPem();
    ClientParameters p;
    p.BaseURL = url;
    p.TrustAnchorCertificate = anchor;
    p.ClientID = "client-1";
    p.ClientSecret = "s3cret-value";
    p.Protocol = "rdp-proxy";
    p.Timeouts.RegistrationReply = 5s;
    return p;
  }
  net::Runtime rt{2};
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  HookLog hooks;
};

TEST_F(ClientConnTest, EnrolsOnTheFirstRegistrationAndFollowsTheCookie) {
  std::mutex mu;
  std::vector<std::string> csrs, cookies, reports;
  std::promise<void> second_serving;
  FakeBackend backend(
      [&](Ws& ws, const auto& req) {
        auto reg = Expect<wire::RegistrationRequest_v3>(ws);
        const bool first = !reg.CSR.empty();
        Send(ws, first ? Reply("CERT-PEM", "CA-PEM") : Reply("", ""));
        auto report = Expect<wire::StatusMessageRequest_v6>(ws);
        {
          std::lock_guard l(mu);
          csrs.push_back(reg.CSR);
          cookies.emplace_back(req[http::field::cookie]);
          reports.push_back(report.Status);
        }
        if (first) {
          ws.close(websocket::close_code::going_away);
          return;
        }
        second_serving.set_value();
        beast::flat_buffer b;
        ws.read(b);  // until the proxy gives the connection up
      },
      {"lb=sticky-2; Path=/"});

  clientConnFactory factory(Params(backend.Url()), registry, false, hooks.Hooks());
  auto conn = factory.NewClientConnection("svc-1", HttpCookie{"lb", "sticky-1"});

  Error err = RunSync(rt, conn->Run());
  EXPECT_FALSE(err) << err.message();
  {
    std::lock_guard l(hooks.mu);
    EXPECT_EQ(hooks.written, (std::vector<std::pair<std::string, std::string>>{{"CERT-PEM", "CA-PEM"}}));
    EXPECT_TRUE(hooks.fatals.empty());
  }
  EXPECT_EQ(conn->GetSessionCookie(), (HttpCookie{"lb", "sticky-2"}));

  // The enrolment is served: the next session asks again and gets none to pass on.
  std::promise<Error> second;
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> { second.set_value(co_await conn->Run()); });
  second_serving.get_future().get();
  conn->Fail();  // closes the live session; nothing fatal since no enrolment is owed
  EXPECT_FALSE(second.get_future().get());

  std::lock_guard l(mu);
  EXPECT_EQ(csrs, (std::vector<std::string>{"CSR-PEM", ""}));
  EXPECT_EQ(cookies, (std::vector<std::string>{"lb=sticky-1", "lb=sticky-2"}));
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_TRUE(r.starts_with("Web-Proxy started at 20")) << r;
  std::lock_guard hl(hooks.mu);
  EXPECT_EQ(hooks.asked, 2);
  EXPECT_EQ(hooks.written.size(), 1u);
  EXPECT_TRUE(hooks.fatals.empty());
  std::lock_guard rl(registry->mu);
  EXPECT_EQ(registry->added, 2);
  EXPECT_EQ(registry->removed, 2);
  EXPECT_FALSE(registry->live);
}

TEST_F(ClientConnTest, EnrolmentWithoutCertificateOrAuthorityIsFatal) {
  struct Case {
    wire::RegistrationReply reply;
    std::string want;
  } cases[] = {
      {Reply("", "CA-PEM"), "No certificate for client"},
      {Reply("CERT-PEM", ""), "No CA for client"},
  };
  for (const auto& tc : cases) {
    HookLog log;
    FakeBackend backend([&](Ws& ws, const auto&) {
      Register(ws, tc.reply);
      beast::flat_buffer b;
      ws.read(b);
    });
    clientConnFactory factory(Params(backend.Url()), registry, false, log.Hooks());
    auto conn = factory.NewClientConnection("svc-1", std::nullopt);
    Error err = RunSync(rt, conn->Run());
    EXPECT_EQ(err.message(), tc.want);
    std::lock_guard l(log.mu);
    EXPECT_EQ(log.fatals, std::vector<std::string>{tc.want});
    EXPECT_TRUE(log.written.empty());
  }
  std::lock_guard l(registry->mu);
  EXPECT_EQ(registry->added, 0);
}

TEST_F(ClientConnTest, RegisterOnlyExitsAfterTheFirstRegistration) {
  std::promise<std::uint8_t> after;
  FakeBackend backend([&](Ws& ws, const auto&) {
    Register(ws, Reply("CERT-PEM", "CA-PEM"));
    // No status report follows: the next thing is the proxy closing.
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    after.set_value(ec == websocket::error::closed ? 0 : 1);
  });
  clientConnFactory factory(Params(backend.Url()), registry, true, hooks.Hooks());
  auto conn = factory.NewClientConnection("svc-1", std::nullopt);
  EXPECT_FALSE(RunSync(rt, conn->Run()));
  EXPECT_EQ(after.get_future().get(), 0);
  std::lock_guard l(hooks.mu);
  EXPECT_EQ(hooks.exits, 1);
  EXPECT_EQ(hooks.written.size(), 1u);
  std::lock_guard rl(registry->mu);
  EXPECT_EQ(registry->added, 0);
}

TEST_F(ClientConnTest, GivingUpWhileTheEnrolmentIsOwedIsFatal) {
  std::promise<void> registering;
  FakeBackend backend([&](Ws& ws, const auto&) {
    Expect<wire::RegistrationRequest_v3>(ws);
    registering.set_value();
    beast::flat_buffer b;
    ws.read(b);  // never answers
  });
  auto p = Params(backend.Url());
  p.Timeouts.RegistrationReply = 300ms;
  clientConnFactory factory(p, registry, false, hooks.Hooks());
  auto conn = factory.NewClientConnection("svc-1", std::nullopt);
  std::promise<Error> run;
  net::Spawn(rt.executor(), [&]() -> net::awaitable<void> { run.set_value(co_await conn->Run()); });
  registering.get_future().get();
  conn->Fail();
  {
    std::lock_guard l(hooks.mu);
    EXPECT_EQ(hooks.fatals, std::vector<std::string>{"Certificate request failed terminally"});
  }
  EXPECT_EQ(run.get_future().get().message(), "Failed to receive registration reply: i/o timeout");
}

}  // namespace
}  // namespace wp::control
