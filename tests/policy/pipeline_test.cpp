#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "bump/handler.hpp"
#include "config/settings.hpp"
#include "control/cred_cache.hpp"
#include "policy/icap_server_params.hpp"
#include "policy/matcher.hpp"

namespace wp::policy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr const char* kKey = "RK-7f3a9c";
// Exercises every escaper: at sign, blank, double quote, ampersand, less-than, bar.
constexpr const char* kPassword = "p@ss w\"o&d<|";

template <class T>
T RunOn(asio::io_context& ioc, asio::awaitable<T> aw) {
  std::promise<T> p;
  asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  ioc.restart();
  ioc.run();
  return p.get_future().get();
}

struct ResolverLog {
  int calls = 0;
  std::string session, placeholder;
  Error fail;
};

net::awaitable<Result<std::string>> FakeResolve(ResolverLog* log, std::string session, std::string placeholder) {
  ++log->calls;
  log->session = session;
  log->placeholder = placeholder;
  if (log->fail) co_return log->fail;
  co_return std::string(kPassword);
}

struct Outcome {
  ProcessResult result;
  std::string body;
  std::int64_t contentLength = 0;
  http::fields header;
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    config::LoadFromString("corvel_public_endpoint = \"https://portal.corvel.test:8443/base\"\n");
    params = std::make_shared<IcapServerParams>();
    params->Cache = std::make_shared<control::CredCache>(ioc.get_executor());
    params->WhitelistedGlobalURLs = {"*"};
    params->BlacklistedURLs = {""};
    params->resolve = [this](std::shared_ptr<control::Client>, std::string s, std::string k) {
      return FakeResolve(&resolver, std::move(s), std::move(k));
    };
    params->Cache->AddSession("svc-1", "s1");
  }

  static wire::WebServiceObject Host(std::string address, std::string property = "password") {
    wire::WebServiceObject o;
    o.RandomKey = kKey;
    o.Address = std::move(address);
    o.LoginRequestPasswordProperty = std::move(property);
    return o;
  }
  static wire::WebServiceObject Login(std::string address, std::string loginURL) {
    auto o = Host(std::move(address));
    o.LoginRequestUrl = std::move(loginURL);
    return o;
  }

  // Runs the pipeline on a request for `url` of session `session` and reads back what
  // the target would receive.
  Outcome Process(const std::string& url, const std::string& body, std::vector<std::pair<http::field, std::string>> hdrs,
                  const std::string& session = "s1", bool chunked = false) {
    auto r = std::make_shared<bump::Request>();
    r->method = "POST";
    auto full = boost::urls::url(url);
    r->url = boost::urls::url(full.encoded_resource());
    r->host = std::string(full.encoded_host_and_port());
    for (auto& [f, v] : hdrs) r->header.insert(f, v);
    r->body = std::make_shared<bump::responseBody>(body);
    r->contentLength = chunked ? -1 : static_cast<std::int64_t>(body.size());
    auto ctx = std::make_shared<bump::Context>();
    ctx->values[std::string(bump::kMetaKey)] = bump::requestMeta{full, session};
    r->ctx = ctx;
    Outcome out;
    out.result = RunOn(ioc, params->processRequest(*r));
    auto [ec, data] = RunOn(ioc, bump::ReadAll(*r->body));
    EXPECT_FALSE(ec) << ec.message();
    out.body = data;
    out.contentLength = r->contentLength;
    out.header = r->header;
    return out;
  }

  static std::string Get(const http::fields& h, http::field f) {
    auto it = h.find(f);
    return it == h.end() ? std::string("<none>") : std::string(it->value());
  }

  asio::io_context ioc;
  std::shared_ptr<IcapServerParams> params;
  ResolverLog resolver;
};

TEST_F(Pipeline, RefusalsCarryTheBlockedPage) {
  params->WhitelistedGlobalURLs = {""};
  params->WhitelistedRoleURLs = {"web=https://*.example.test"};
  params->BlacklistedURLs = {"*"};
  struct Case {
    const char* name;
    std::string url, ua, session;
    int status;
  } cases[] = {
      {"unknown session, allowed URL", "https://app.example.test/x", "Mozilla Session=zz Role=web", "zz", 403},
      {"empty session id", "https://app.example.test/x", "Mozilla Role=web", "", 403},
      {"role not allowed", "https://app.example.test/x", "Mozilla Session=s1 Role=ops", "s1", 403},
      {"other host denied", "https://evil.test/?a='b'&c", "Mozilla Session=s1 Role=web", "s1", 403},
      {"role allows, underscores as blanks", "https://app.example.test/x", "Mozilla_Session=s1_Role=web", "s1", 200},
  };
  for (const auto& c : cases) {
    auto out = Process(c.url, "", {{http::field::user_agent, c.ua}}, c.session);
    EXPECT_EQ(out.result.status, c.status) << c.name;
    if (c.status != 403) {
      EXPECT_FALSE(out.result.err) << c.name;
      continue;
    }
    ASSERT_TRUE(out.result.forbidden) << c.name;
    EXPECT_EQ(out.result.err.message(), "URL " + c.url + " is blocked") << c.name;
    EXPECT_EQ(out.result.forbidden->uri, c.url);
  }
  forbiddenError fe("https://evil.test/\"<x>&'");
  EXPECT_EQ(fe.body(),
            "<html><head></head><body><h4>Blocked</h4><p>URL https://evil.test/&#34;&lt;x&gt;&amp;&#39; is "
            "blocked</p></body></html>");
}

TEST_F(Pipeline, UserAgentTokensStripped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Mozilla/5.0_(X11)_Session=s1_Role=r", "Mozilla/5.0 (X11)"},
      {"Mozilla/5.0 (X11; Linux x86_64) Session=s1 Role=r", "Mozilla/5.0 (X11; Linux x86 64)"},
      {"Mozilla/5.0 Role=r Session=s1", "Mozilla/5.0"},
      {"Session=s1 Role=r", "Session=s1"},  // tokens strip only after a blank
  };
  for (const auto& c : cases) {
    auto out = Process("https://other.test/", "", {{http::field::user_agent, c.in}});
    EXPECT_EQ(out.result.status, 200);
    EXPECT_EQ(Get(out.header, http::field::user_agent), c.out) << c.in;
  }
}

TEST_F(Pipeline, WhichRequestsAreLoginRequests) {
  const std::string form = std::string("user=alice&password=") + kKey;
  const std::string replaced = "user=alice&password=p%40ss+w%22o%26d%3C%7C";
  struct Case {
    const char* name;
    std::vector<wire::WebServiceObject> objects;
    std::string url;
    bool substituted;
  } cases[] = {
      {"login URL equal", {Login("https://app.example.test", "https://app.example.test/login")},
       "https://app.example.test/login", true},
      {"login URL with another query", {Login("https://app.example.test", "https://app.example.test/login")},
       "https://app.example.test/login?next=1", false},
      {"host object, any port", {Host("https://app.example.test")}, "https://app.example.test:8443/any", true},
      {"host object, parent domain", {Host("https://app.example.test")}, "https://example.test/login", true},
      {"host object, piece of a label is not a match", {Host("https://app.example.test")},
       "https://ample.test/login", false},
      {"host object, longer host is not a match", {Host("https://app.example.test")},
       "https://app.example.test.evil/login", false},
      {"host object, plain http", {Host("http://app.example.test")}, "http://app.example.test/login", true},
      {"login page host wins over the address",
       {[] {
         auto o = Host("https://app.example.test");
         o.LoginPageURL = "https://sso.example.test:9443/page";
         return o;
       }()},
       "https://sso.example.test/post", true},
      {"host-only match ignored when another object names a login URL",
       {Host("https://app.example.test"), Login("https://b.example.test", "https://b.example.test/login")},
       "https://app.example.test/login", false},
      {"object order does not matter",
       {Host("https://app.example.test"), Login("https://b.example.test", "https://b.example.test/login")},
       "https://b.example.test/login", true},
      {"no match at all", {Host("https://app.example.test")}, "https://other.test/login", false},
  };
  for (const auto& c : cases) {
    params->Cache->SetCredentials("s1", c.objects);
    resolver.calls = 0;
    auto out = Process(c.url, form, {{http::field::content_type, "application/x-www-form-urlencoded"}});
    EXPECT_EQ(out.result.status, 200) << c.name;
    EXPECT_EQ(out.body, c.substituted ? replaced : form) << c.name;
    EXPECT_EQ(resolver.calls, c.substituted ? 1 : 0) << c.name;
  }
  EXPECT_EQ(resolver.session, "s1");
  EXPECT_EQ(resolver.placeholder, kKey);
}

TEST_F(Pipeline, EscapingByContentType) {
  params->Cache->SetCredentials("s1", {Host("https://app.example.test")});
  const std::string k = kKey;
  struct Case {
    const char* name;
    std::string contentType, body, want;
  } cases[] = {
      {"form, first two of three", "application/x-www-form-urlencoded",
       "password=" + k + "&a=" + k + "&b=" + k,
       "password=p%40ss+w%22o%26d%3C%7C&a=p%40ss+w%22o%26d%3C%7C&b=" + k},
      {"text/plain uses form escaping", "text/plain", "password=" + k, "password=p%40ss+w%22o%26d%3C%7C"},
      {"multipart uses form escaping", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + k + "\r\n--XX--\r\n",
       "--XX\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\np%40ss+w%22o%26d%3C%7C\r\n--XX--\r\n"},
      {"json with charset", "application/json; charset=utf-8", "{\"password\":\"" + k + "\"}",
       "{\"password\":\"p@ss w\\\"o\\u0026d\\u003c|\"}"},
      {"json without content type", "", "{\"password\":\"" + k + "\"}",
       "{\"password\":\"p@ss w\\\"o\\u0026d\\u003c|\"}"},
      {"xml", "text/xml", "<login><password>" + k + "</password></login>",
       "<login><password>p@ss w&quot;o&amp;d&lt;|</password></login>"},
      {"xml without content type", "", "<login><password>" + k + "</password></login>",
       "<login><password>p@ss w&quot;o&amp;d&lt;|</password></login>"},
      {"gwt-rpc", "text/x-gwt-rpc; charset=utf-8", "7|0|" + k + "|", "7|0|p@ss w\\\"o&d<\\!|"},
      {"capitalised json is not json: no substitution", "Application/JSON", "{\"password\":\"" + k + "\"}",
       "{\"password\":\"" + k + "\"}"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<http::field, std::string>> h;
    if (!c.contentType.empty()) h.emplace_back(http::field::content_type, c.contentType);
    auto out = Process("https://app.example.test/login", c.body, h);
    EXPECT_EQ(out.result.status, 200) << c.name;
    EXPECT_EQ(out.body, c.want) << c.name;
    EXPECT_EQ(out.contentLength, static_cast<std::int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(Pipeline, HeaderAndCastleCredentials) {
  params->Cache->SetCredentials("s1", {Host("https://app.example.test")});
  // Basic header on a request without body.
  auto out = Process("https://app.example.test/api", "",
                     {{http::field::authorization, GenerateBasicAuthHeader("alice", kKey)}});
  EXPECT_EQ(out.result.status, 200);
  EXPECT_EQ(Get(out.header, http::field::authorization), GenerateBasicAuthHeader("alice", kPassword));
  EXPECT_EQ(out.body, "");

  // Castle parameter: the whole parameter is rebuilt with the real password.
  const std::string castle = MakeCastleAuth("alice", kKey);
  out = Process("https://app.example.test/castle", castle,
                {{http::field::content_type, "application/x-www-form-urlencoded"}});
  EXPECT_EQ(out.result.status, 200);
  EXPECT_EQ(out.body, MakeCastleAuth("alice", kPassword));
  EXPECT_EQ(out.contentLength, static_cast<std::int64_t>(out.body.size()));

  // Placeholder in the header, body of a type without escaper: inserted as it is.
  out = Process("https://app.example.test/odd", std::string("raw:") + kKey,
                {{http::field::authorization, GenerateBasicAuthHeader("alice", kKey)},
                 {http::field::content_type, "Application/JSON"}});
  EXPECT_EQ(out.result.status, 200);
  EXPECT_EQ(out.body, std::string("raw:") + kPassword);
}

TEST_F(Pipeline, FailuresAndLimits) {
  params->Cache->SetCredentials("s1", {Host("https://app.example.test")});
  const std::string form = std::string("password=") + kKey;
  const std::vector<std::pair<http::field, std::string>> h = {
      {http::field::content_type, "application/x-www-form-urlencoded"}};

  resolver.fail = Error::New("backend said no");
  auto out = Process("https://app.example.test/login", form, h);
  EXPECT_EQ(out.result.status, 500);
  EXPECT_EQ(out.result.err.message(), "failed to resolve credential: backend said no");
  EXPECT_FALSE(out.result.forbidden);
  resolver.fail = {};

  // A body over the inspection bound reaches the target whole and unchanged, with a
  // known length or without one.
  params->maxInspectedBody = 64;
  std::string big = form + "&pad=" + std::string(100000, 'x');
  for (bool chunked : {false, true}) {
    resolver.calls = 0;
    out = Process("https://app.example.test/login", big, h, "s1", chunked);
    EXPECT_EQ(out.result.status, 200);
    EXPECT_EQ(out.body, big);
    EXPECT_EQ(resolver.calls, 0);
  }
  // Within the bound, even without a length, it is inspected.
  params->maxInspectedBody = 1024;
  out = Process("https://app.example.test/login", form, h, "s1", true);
  EXPECT_EQ(out.body, "password=p%40ss+w%22o%26d%3C%7C");
  EXPECT_EQ(out.contentLength, -1);
}

TEST_F(Pipeline, SingleSignOnCookiesOnlyToThePublicHostOverTLS) {
  auto a = Host("https://a.example.test");
  a.SSOCookie = "sid=v1";
  a.SSOCookieExpires = "1893456000";
  auto b = Host("https://b.example.test");
  b.SSOCookie = "tok=x y;z=extra";
  b.SSOCookieExpires = "not a number";
  auto c = Host("https://c.example.test");
  c.SSOCookie = "novalue";
  params->Cache->SetCredentials("s1", {a, b, c});
  struct Case {
    const char* name;
    std::string url, cookieIn, want;
  } cases[] = {
      {"public host, other port", "https://portal.corvel.test/x", "", "sid=v1; tok=\"x yz\""},
      {"appended to the browser's cookies", "https://portal.corvel.test:8443/x", "pref=1",
       "pref=1; sid=v1; tok=\"x yz\""},
      {"plain http", "http://portal.corvel.test/x", "", "<none>"},
      {"look-alike host", "https://portal.corvel.test.evil/x", "", "<none>"},
      {"parent of the public host", "https://corvel.test/x", "", "<none>"},
      {"other host", "https://a.example.test/x", "", "<none>"},
  };
  for (const auto& cs : cases) {
    std::vector<std::pair<http::field, std::string>> h;
    if (!cs.cookieIn.empty()) h.emplace_back(http::field::cookie, cs.cookieIn);
    auto out = Process(cs.url, "", h);
    EXPECT_EQ(out.result.status, 200) << cs.name;
    EXPECT_EQ(Get(out.header, http::field::cookie), cs.want) << cs.name;
  }

  config::LoadFromString("corvel_public_endpoint = \"https://portal.corvel.test:bad port/\"\n");
  auto out = Process("https://portal.corvel.test/x", "", {});
  EXPECT_EQ(Get(out.header, http::field::cookie), "<none>");
}

TEST(ClientList, OrderAndRemoval) {
  IcapServerParams p;
  EXPECT_EQ(p.getClient(), nullptr);
  // Clients are only compared by identity here: two distinct handles, never used.
  auto o1 = std::make_shared<int>(1), o2 = std::make_shared<int>(2);
  auto c1 = std::shared_ptr<control::Client>(o1, reinterpret_cast<control::Client*>(o1.get()));
  auto c2 = std::shared_ptr<control::Client>(o2, reinterpret_cast<control::Client*>(o2.get()));
  p.addClient(c1);
  p.addClient(c2);
  p.addClient(c1);
  EXPECT_EQ(p.getClient(), c1);
  p.removeClient(c1);
  EXPECT_EQ(p.getClient(), c2);
  p.removeClient(c2);
  EXPECT_EQ(p.getClient(), c1);
  p.removeClient(c2);  // not listed: nothing changes
  EXPECT_EQ(p.getClient(), c1);
}

}  // namespace
}  // namespace wp::policy
