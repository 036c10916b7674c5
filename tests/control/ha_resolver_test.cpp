#include "control/ha_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/settings.hpp"
#include "net/loopback_server.hpp"
#include "net/runtime.hpp"
#include "support/test_pki.hpp"

namespace wp::control {
namespace {

namespace http = boost::beast::http;
using Server = wp::testing::LoopbackHttpServer;

template <class T>
T RunOp(net::awaitable<T> op) {
  return boost::asio::co_spawn(net::Runtime::Global().executor(), std::move(op), boost::asio::use_future).get();
}

// One answer of an instance.
struct Reply {
  Reply() = default;
  Reply(std::string app, std::vector<std::string> cookies = {}, http::status st = http::status::ok,
        std::string text = {})
      : app_id(std::move(app)), set_cookies(std::move(cookies)), status(st), body(std::move(text)) {}
  std::string app_id;
  std::vector<std::string> set_cookies;
  http::status status = http::status::ok;
  std::string body;  // overrides the JSON made from app_id
};

// A load balancer in front of instances: probes without a cookie get the scripted
// replies in turn (the script repeats); a request with "LB=<value>" is routed by `route`.
class Balancer {
 public:
  explicit Balancer(std::vector<Reply> script)
      : ca_(wp::testing::MakeCA("LB CA")),
        script_(std::move(script)),
        server_([this](const auto& req, auto& res) { return Handle(req, res); },
                wp::testing::ServerContext(wp::testing::MakeLeaf(ca_))) {}

  std::string Url() const { return server_.Url("/api/status"); }
  std::string Anchor() const { return ca_.CertPem(); }
  const Server& server() const { return server_; }
  std::vector<std::string> cookies_seen() const {
    std::lock_guard l(mu_);
    return cookies_seen_;
  }
  std::function<Reply(const std::string& cookie)> route;

 private:
  bool Handle(const Server::Request& req, Server::Response& res) {
    Reply r;
    {
      std::lock_guard l(mu_);
      std::string cookie(req[http::field::cookie]);
      cookies_seen_.push_back(cookie);
      if (!cookie.empty() && route) r = route(cookie);
      else r = script_[next_++ % script_.size()];
    }
    res.result(r.status);
    for (const auto& c : r.set_cookies) res.insert(http::field::set_cookie, c);
    res.body() = !r.body.empty() ? r.body
                                 : R"({"version":"7.1","status":"ok","status_message":"","status_details":[{"k":"v"}],)"
                                   R"("app_id":")" + r.app_id + R"("})";
    return true;
  }

  wp::testing::TestCert ca_;
  mutable std::mutex mu_;
  std::vector<Reply> script_;
  std::size_t next_ = 0;
  std::vector<std::string> cookies_seen_;
  Server server_;
};

std::shared_ptr<HAResolver> Make(const Balancer& lb, int max_instances = 16,
                                 std::vector<std::string> known = {"LB", "AWSALB"}) {
  auto r = NewHAResolver(lb.Url(), lb.Anchor(), false, std::move(known), max_instances);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

class HAResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { config::LoadFromString(""); }
};

TEST_F(HAResolverTest, ThreeInstancesInTurnEachWithItsCookie) {
  Balancer lb(std::vector<Reply>{{"app-1", {"LB=one; Path=/; HttpOnly"}},
               {"app-2", {"LB=two; Path=/"}},
               {"app-3", {"LB=\"three\"; Secure"}}});
  auto res = RunOp(Make(lb)->ResolveHAInstances());
  ASSERT_TRUE(res.ok()) << res.err.message();
  HAInstances want{{"app-1", Cookie{"LB", "one"}}, {"app-2", Cookie{"LB", "two"}}, {"app-3", Cookie{"LB", "three"}}};
  EXPECT_EQ(res.value, want);
  // Every probe came on a connection of its own.
  EXPECT_EQ(lb.server().requests(), 16);
  EXPECT_EQ(lb.server().connections(), 16);
}

TEST_F(HAResolverTest, ResolutionTable) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    int max_instances;
    HAInstances want;
    std::string want_error;
  } cases[] = {
      {"single instance without balancer", {{"solo", {}}}, 16, {{"solo", std::nullopt}}, ""},
      {"two app ids with the same cookie", {{"a", {"LB=same"}}, {"b", {"LB=same"}}}, 16, {}, ""},
      {"known cookie first, then none",
       {{"a", {"LB=x"}}, {"b", {}}},
       16,
       {},
       "Resolve found conflicting HA instances"},
      {"none first, then a known cookie",
       {{"a", {}}, {"b", {"LB=y"}}},
       16,
       {{"a", std::nullopt}, {"b", Cookie{"LB", "y"}}},
       ""},
      {"unknown cookie before the known one",
       {{"a", {"session=zz", "AWSALB=q r"}}},
       4,
       {{"a", Cookie{"AWSALB", "q r"}}},
       ""},
      {"only the first known cookie counts", {{"a", {"LB=1", "AWSALB=2"}}}, 2, {{"a", Cookie{"LB", "1"}}}, ""},
      {"no probes", {{"a", {"LB=1"}}}, 0, {}, ""},
      {"failed probes are skipped",
       {{"x", {"LB=bad"}, http::status::service_unavailable},
        {"y", {"LB=json"}, http::status::ok, R"({"app_id":5})"},
        {"z", {"LB=garbage"}, http::status::ok, "not json"},
        {"a", {"LB=good"}}},
       4,
       {{"a", Cookie{"LB", "good"}}},
       ""},
  };
  for (const auto& c : cases) {
    Balancer lb(c.script);
    auto res = RunOp(Make(lb, c.max_instances)->ResolveHAInstances());
    if (!c.want_error.empty()) {
      EXPECT_EQ(res.err.message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.err.message();
    EXPECT_EQ(res.value, c.want) << c.name;
  }
}

TEST_F(HAResolverTest, CookieTextQuotesBlanksAndCommas) {
  EXPECT_EQ((Cookie{"LB", "a b"}).String(), "LB=\"a b\"");
  EXPECT_EQ((Cookie{"LB", "a,b"}).String(), "LB=\"a,b\"");
  EXPECT_EQ((Cookie{"LB", "ab"}).String(), "LB=ab");
  auto parsed = ParseSetCookies({"A=1; Path=/", "bad", "=novalue", " B = \"2\" ", "C=x\"y"});
  EXPECT_EQ(parsed, (std::vector<Cookie>{{"A", "1"}, {"B", "2"}}));
}

TEST_F(HAResolverTest, VerifyInstance) {
  Balancer lb(std::vector<Reply>{{"app-1", {"LB=one"}}});
  lb.route = [](const std::string& cookie) -> Reply {
    if (cookie == "LB=one") return {"app-1", {}};
    if (cookie == "LB=renew") return {"app-2", {"LB=first", "other=1", "LB=second"}};
    return {"app-9", {}};
  };
  auto resolver = Make(lb);

  auto none = RunOp(resolver->VerifyHAInstance("app-1", std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value.has_value());
  EXPECT_EQ(lb.server().requests(), 0);

  auto same = RunOp(resolver->VerifyHAInstance("app-1", Cookie{"LB", "one"}));
  ASSERT_TRUE(same.ok()) << same.err.message();
  EXPECT_EQ(same.value, Cookie({"LB", "one"}));

  auto renewed = RunOp(resolver->VerifyHAInstance("app-2", Cookie{"LB", "renew"}));
  ASSERT_TRUE(renewed.ok()) << renewed.err.message();
  EXPECT_EQ(renewed.value, Cookie({"LB", "second"}));

  auto moved = RunOp(resolver->VerifyHAInstance("app-1", Cookie{"LB", "gone"}));
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.err.Is(ErrMismatchingAppID));
  EXPECT_EQ(moved.err.message(), "mismatching appID");
  EXPECT_EQ(lb.cookies_seen(), (std::vector<std::string>{"LB=one", "LB=renew", "LB=gone"}));
}

TEST_F(HAResolverTest, TrustAnchorDecidesVerification) {
  Balancer lb(std::vector<Reply>{{"app-1", {"LB=one"}}});
  // No anchor and verification on: every probe fails, nothing is resolved.
  auto strict = NewHAResolver(lb.Url(), "", false, {"LB"}, 3);
  ASSERT_TRUE(strict.ok()) << strict.err.message();
  auto res = RunOp(strict.value->ResolveHAInstances());
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value.empty());
  EXPECT_EQ(lb.server().requests(), 0);

  auto insecure = NewHAResolver(lb.Url(), "", true, {"LB"}, 1);
  ASSERT_TRUE(insecure.ok());
  auto ok = RunOp(insecure.value->ResolveHAInstances());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.size(), 1u);

  auto stranger = NewHAResolver(lb.Url(), wp::testing::MakeCA("Other").CertPem(), false, {"LB"}, 2);
  ASSERT_TRUE(stranger.ok());
  auto none = RunOp(stranger.value->ResolveHAInstances());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

TEST_F(HAResolverTest, ConstructionFailures) {
  auto ca = wp::testing::MakeCA("T");
  struct Case {
    std::string url, anchor;
    std::vector<std::string> cookies;
    std::string want_prefix;
  } cases[] = {
      {"https://127.0.0.1/s", "", {}, "No known load balancer cookies specified"},
      {"ftp://127.0.0.1/s", "", {"LB"}, "Invalid APIEndPoint url 'ftp://127.0.0.1/s'"},
      {"127.0.0.1/s", "", {"LB"}, "Invalid APIEndPoint url '127.0.0.1/s'"},
      {"https://127.0.0.1/s", "garbage", {"LB"}, "Invalid TrustAnchorCertificate: not in pem format"},
      {"https://127.0.0.1/s", ca.KeyPem(), {"LB"}, "Invalid TrustAnchorCertificate: not in pem format"},
      {"https://127.0.0.1/s", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {"LB"},
       "Invalid TrustAnchorCertificate: "},
  };
  for (const auto& c : cases) {
    auto r = NewHAResolver(c.url, c.anchor, false, c.cookies, 16);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.err.message().rfind(c.want_prefix, 0), 0u) << r.err.message();
  }
  EXPECT_FALSE(NewHAResolver("http://[::1", "", false, {"LB"}, 16).ok());
  // A list holding one empty name passes (and matches no cookie).
  EXPECT_TRUE(NewHAResolver("http://127.0.0.1/s", ca.CertPem(), false, {""}, 16).ok());
}

TEST_F(HAResolverTest, BrokenSharedTlsSettingsStopConstruction) {
  // A bundle file that holds no certificate makes the shared TLS settings fail.
  std::string path = (std::filesystem::temp_directory_path() / ("ha-anchors-" + std::to_string(::getpid()))).string();
  std::ofstream(path) << "no certificate here\n";
  config::LoadFromString("[tls]\ntrust_anchors_file = \"" + path + "\"\n");
  auto r = NewHAResolver("https://127.0.0.1/s", "", false, {"LB"}, 16);
  std::filesystem::remove(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message().rfind("Failed to create HTTPS client: ", 0), 0u) << r.err.message();
}

}  // namespace
}  // namespace wp::control
