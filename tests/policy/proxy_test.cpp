#include "policy/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/settings.hpp"
#include "control/cred_cache.hpp"
#include "support/test_pki.hpp"

namespace wp::policy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TEST(SessionResolver, UserAgentTokens) {
  struct Case {
    const char* ua;  // null: no header
    bool ok;
    const char* want;  // id, or the error text
  } cases[] = {
      {"Mozilla/5.0 (X11; Linux) Session=s-42 Role=admin", true, "s-42"},
      {"Mozilla/5.0_Session=s-42_Role=admin", true, "s-42"},
      {"Mozilla Session=s_42", true, "s"},
      {"Mozilla\tSession=s-1\tRole=r", true, "s-1"},
      {"Mozilla Session=", true, ""},
      {"Session=first Session=second", true, "first"},
      {"Mozilla session=s-42", false, "no Session found in User-Agent header"},
      {"Mozilla XSession=s-42", false, "no Session found in User-Agent header"},
      {"", false, "no User-Agent header found"},
      {nullptr, false, "no User-Agent header found"},
  };
  sessionResolver r;
  EXPECT_EQ(Sprintf("%v", r), "User-Agent header session resolver");
  for (const auto& c : cases) {
    http::fields h;
    if (c.ua) h.set(http::field::user_agent, c.ua);
    auto got = r.ResolveSessionID(h);
    if (c.ok) {
      ASSERT_FALSE(got.err) << c.ua << ": " << got.err.message();
      EXPECT_EQ(got.value, c.want) << c.ua;
    } else {
      EXPECT_EQ(got.err.message(), c.want) << (c.ua ? c.ua : "(none)");
    }
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wp-proxy-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::string path_;
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    config::LoadFromString("");
    ca = testing::MakeCert([] {
      testing::CertOptions o;
      o.common_name = "Enrolled Test CA";
      o.is_ca = true;
      return o;
    }());
    certFile = dir.Write("cert.pem", ca.CertPem());
    keyFile = dir.Write("key.pem", ca.KeyPem());
    params = std::make_shared<IcapServerParams>();
    params->Cache = std::make_shared<control::CredCache>();
    params->WhitelistedGlobalURLs = {""};  // nothing listed: the deny list applies
    params->BlacklistedURLs = {"http://blocked.test"};
    params->Cache->AddSession("svc-1", "s1");
    opts.address = "127.0.0.1";
    opts.bound = &bound;
    opts.engine.issuer.leafKey = testing::MakeKey();
    opts.engine.issuer.untrustedCaKey = testing::MakeKey();
  }

  // One plain-HTTP proxy request on a fresh connection; returns the parsed answer.
  http::response<http::string_body> Ask(unsigned short port, const std::string& target, const std::string& ua) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    std::string host = target.substr(target.find("//") + 2);
    req.set(http::field::host, host.substr(0, host.find('/')));
    if (!ua.empty()) req.set(http::field::user_agent, ua);
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  TempDir dir;
  testing::TestCert ca;
  std::string certFile, keyFile;
  std::shared_ptr<IcapServerParams> params;
  std::vector<unsigned short> bound;
  ListenOptions opts;
};

TEST_F(Listener, KeyOfAnotherCertificateIsRefused) {
  auto other = testing::MakeCA("Other CA");
  std::string wrongKey = dir.Write("wrong.pem", other.KeyPem());
  Error err = ListenProxyPort(params, {-1}, certFile, wrongKey, opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to read ICAP IM certificate and key: ", 0), 0u) << err.message();
  EXPECT_TRUE(bound.empty());

  err = ListenProxyPort(params, {-1}, dir.Write("missing", "") + ".none", keyFile, opts);
  EXPECT_EQ(err.message().rfind("failed to read ICAP IM certificate and key: ", 0), 0u) << err.message();
}

TEST_F(Listener, BadProxyURLOpensNothing) {
  config::LoadFromString("proxy_url = \"http://proxy.example.test\"\n");
  Error err = ListenProxyPort(params, {-1}, certFile, keyFile, opts);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().ends_with("http connect proxy url contains no port")) << err.message();
  EXPECT_TRUE(bound.empty());
}

TEST_F(Listener, RefusalsOnPlainHTTP) {
  ASSERT_FALSE(ListenProxyPort(params, {0, -1}, certFile, keyFile, opts));
  ASSERT_EQ(bound.size(), 1u);  // the zero port opens nothing
  const unsigned short port = bound[0];

  // Refused by the deny list: the blocked page with the URL escaped.
  const std::string url = "http://blocked.test/a?q=%22%3C";
  auto res = Ask(port, url, "Mozilla/5.0_Session=s1_Role=r");
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res[http::field::content_type], "text/html");
  const std::string page = forbiddenError(url).body();
  EXPECT_EQ(res.body(), page);
  EXPECT_EQ(res[http::field::content_length], std::to_string(page.size()));

  res = Ask(port, "http://blocked.test/?a='b'&c", "Mozilla Session=s1");
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_NE(res.body().find("http://blocked.test/?a=&#39;b&#39;&amp;c"), std::string::npos) << res.body();

  // A session the cache does not know: refused by the pipeline with the page.
  res = Ask(port, "http://allowed.test/x", "Mozilla Session=nobody");
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(), forbiddenError("http://allowed.test/x").body());

  // No session word at all: refused before the pipeline.
  res = Ask(port, "http://allowed.test/x", "Mozilla/5.0");
  EXPECT_EQ(res.result_int(), 403);
}

}  // namespace
}  // namespace wp::policy
