/*
 * Checks three layers built on the global network runtime: tlsconfig, which turns the loaded
 * settings into a client TLS context; https::Client, which performs requests with verification,
 * server names, redirects, a per-host connection pool and limits; and the connectivity check with
 * its retry pauses. Tests drive coroutines to completion through RunIo and talk to
 * LoopbackHttpServer instances, plain or with a certificate from one shared test PKI. Tests that
 * load settings load an empty configuration at the end, so later tests see the defaults.
 */
#include "net/https_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

#include "config/settings.hpp"
#include "log/log.hpp"
#include "net/loopback_server.hpp"
#include "net/runtime.hpp"
#include "net/server_status.hpp"
#include "net/tlsconfig.hpp"
#include "support/test_pki.hpp"

namespace wp {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::LoopbackHttpServer;
using namespace std::chrono_literals;

template <class T>
T RunIo(asio::awaitable<T> a) {
  // The coroutine runs on a strand of the global runtime while the test thread blocks on the
  // future; an exception thrown inside is rethrown by get.
  return asio::co_spawn(net::Runtime::Global().make_strand(), std::move(a), asio::use_future).get();
}

Result<https::Response> Fetch(https::Client& c, std::string url, https::CallOptions o = {}, https::Headers h = {}) {
  // Get takes the headers before the options, the reverse of Fetch's parameter order.
  return RunIo(c.Get(std::move(url), std::move(h), std::move(o)));
}

// Returning true sends the response; the silent server below returns false, and only the call's
// time-out ends that request.
bool Ok(const LoopbackHttpServer::Request&, LoopbackHttpServer::Response& res) {
  res.body() = "hello";
  return true;
}

struct Pki {
  testing::TestCert ca = testing::MakeCA("Loopback Test CA");
  testing::TestCert leaf = testing::MakeLeaf(ca);
  testing::TestCert other_ca = testing::MakeCA("Unrelated CA");
};

Pki& SharedPki() {
  // One static instance, so the CA and leaf are made once and shared by every test; the unrelated
  // CA exists only to fail verification.
  static Pki p;
  return p;
}

tlsconfig::ContextPtr Trusting(const std::string& pem, bool insecure = false) {
  // A failed build is reported as a test failure, but the value is still returned and passed on by
  // the caller.
  auto r = tlsconfig::ClientContext(tlsconfig::Trust::Pem, pem, insecure);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + name;
  // Binary mode writes the text byte for byte; the temporary stream is closed at the end of the
  // statement, before the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The first root of the system bundle: a certificate only the system store trusts.
testing::TestCert SystemRoot() {
  // A missing or empty bundle leaves cert null, and the test that uses it skips.
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream ss;
  ss << in.rdbuf();
  auto certs = tlsconfig::ParsePemCertificates(ss.str());
  testing::TestCert t;
  // release moves the certificate out of its owner into a shared_ptr that frees it with X509_free.
  if (!certs.empty()) t.cert = std::shared_ptr<X509>(certs.front().release(), X509_free);
  return t;
}

bool StoreVerifies(const tlsconfig::ContextPtr& ctx, X509* cert) {
  X509_STORE_CTX* sc = X509_STORE_CTX_new();
  // Only the context's store is consulted, with no intermediate chain, so the certificate must be
  // an anchor in the store or issued directly by one.
  X509_STORE_CTX_init(sc, SSL_CTX_get_cert_store(ctx->native_handle()), cert, nullptr);
  bool ok = X509_verify_cert(sc) == 1;
  X509_STORE_CTX_free(sc);
  return ok;
}

// ---- TLS client settings ------------------------------------------------------------

TEST(TlsConfig, TrustAnchorFileRules) {
  auto& pki = SharedPki();
  auto root = SystemRoot();
  if (!root.cert) GTEST_SKIP() << "no system trust bundle";
  // bundle holds only the test CA; junk holds no certificate at all.
  std::string bundle = WriteTemp("anchors.pem", pki.ca.CertPem());
  std::string junk = WriteTemp("junk.pem", "not a certificate\n");

  struct Case {
    std::string name, toml;
    bool ok;
    std::string error;
    bool trusts_test_ca, trusts_system, insecure;
  };
  // The file replaces the system store unless appending is asked for. An unreadable file is logged
  // and the system store is used instead, but a readable file with no certificate is an error. The
  // insecure row also shows the section and key accepted in capitalised form.
  const Case cases[] = {
      {"no file: system store", "", true, "", false, true, false},
      {"file only", "[tls]\ntrust_anchors_file = '" + bundle + "'\n", true, "", true, false, false},
      {"file appended to system",
       "[tls]\ntrust_anchors_file = '" + bundle + "'\nappend_to_system_trust_anchors = true\n", true, "", true, true,
       false},
      {"unreadable file: system store", "[tls]\ntrust_anchors_file = '/nonexistent/anchors.pem'\n", true, "", false,
       true, false},
      {"file without certificate", "[tls]\ntrust_anchors_file = '" + junk + "'\n", false, "failed to parse cert",
       false, false, false},
      {"insecure", "[TLS]\nInsecure = true\n", true, "", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(config::LoadFromString(c.toml), "");
    auto r = tlsconfig::Get();
    ASSERT_EQ(r.ok(), c.ok) << r.err.message();
    if (!c.ok) {
      EXPECT_EQ(r.err.message(), c.error);
      continue;
    }
    EXPECT_EQ(StoreVerifies(r.value, pki.leaf.cert.get()), c.trusts_test_ca);
    EXPECT_EQ(StoreVerifies(r.value, root.cert.get()), c.trusts_system);
    EXPECT_EQ(tlsconfig::SkipsVerification(*r.value), c.insecure);
    SSL_CTX* n = r.value->native_handle();
    // Every successful context refuses protocol versions below TLS 1.2.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(n), TLS1_2_VERSION);
  }
  // Loading empty settings resets tlsconfig for later tests.
  config::LoadFromString("");
}

TEST(TlsConfig, UnreadableAnchorFileIsLogged) {
  ASSERT_EQ(config::LoadFromString("[tls]\ntrust_anchors_file = '/nonexistent/anchors.pem'\n"), "");
  ::testing::internal::CaptureStderr();
  auto r = tlsconfig::Get();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok());
  // The message names the setting and the failed open; the system reason after it is not matched.
  EXPECT_NE(err.find("[ERROR] Cannot open tls.trust_anchors_file: open /nonexistent/anchors.pem: "),
            std::string::npos)
      << err;
  config::LoadFromString("");
}

TEST(TlsConfig, MaxConnsPerHost) {
  ASSERT_EQ(config::LoadFromString(""), "");
  // With no setting the per-host limit is 64.
  EXPECT_EQ(tlsconfig::GetMaxConnsPerHost(), 64);
  ASSERT_EQ(config::LoadFromString("[tls]\nmax_conns_per_host = 3\n"), "");
  EXPECT_EQ(tlsconfig::GetMaxConnsPerHost(), 3);
  config::LoadFromString("");
}

TEST(TlsConfig, NewHttpsClientNeedsUsableSettings) {
  // The armor lines are present but the body is not a certificate, so parsing fails even though
  // the markers are found.
  std::string junk = WriteTemp("junk2.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_EQ(config::LoadFromString("[tls]\ntrust_anchors_file = '" + junk + "'\n"), "");
  ::testing::internal::CaptureStderr();
  // When tlsconfig cannot build a context, NewHttpsClient logs the error and returns null instead
  // of a client.
  EXPECT_EQ(https::NewHttpsClient(), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR] failed to parse cert"), std::string::npos) << err;
  config::LoadFromString("");
  EXPECT_NE(https::NewHttpsClient(), nullptr);
}

// ---- HTTPS client ------------------------------------------------------------------

TEST(HttpsClient, VerificationOutcomes) {
  auto& pki = SharedPki();
  LoopbackHttpServer srv(Ok, testing::ServerContext(pki.leaf));
  auto wrong_name = testing::MakeLeaf(pki.ca, "elsewhere", {"elsewhere.test"}, {"10.9.9.9"});
  LoopbackHttpServer misnamed(Ok, testing::ServerContext(wrong_name));

  struct Case {
    std::string name;
    tlsconfig::ContextPtr tls;
    std::string url;
    bool ok;
    std::string error_part;
  };
  // Skipping verification lets both an untrusted chain and a wrong name through.
  const Case cases[] = {
      {"trusted CA, IP address", Trusting(pki.ca.CertPem()), srv.Url("/x"), true, ""},
      {"trusted CA, host name", Trusting(pki.ca.CertPem()), srv.Url("/x", "localhost"), true, ""},
      {"unrelated CA", Trusting(pki.other_ca.CertPem()), srv.Url("/x"), false, "tls: failed to verify certificate"},
      {"unrelated CA, verification skipped", Trusting(pki.other_ca.CertPem(), true), srv.Url("/x"), true, ""},
      {"name not in certificate", Trusting(pki.ca.CertPem()), misnamed.Url("/x"), false, "mismatch"},
      {"name not in certificate, verification skipped", Trusting(pki.ca.CertPem(), true), misnamed.Url("/x"), true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client built with no context gets its TLS settings per call, from CallOptions.
    https::Client client(nullptr);
    https::CallOptions o;
    o.tls = c.tls;
    auto r = Fetch(client, c.url, o);
    ASSERT_EQ(r.ok(), c.ok) << r.err.message();
    if (c.ok) {
      EXPECT_EQ(r.value.status, 200u);
      EXPECT_EQ(r.value.reason, "OK");
      EXPECT_EQ(r.value.body, "hello");
    } else {
      EXPECT_NE(r.err.message().find(c.error_part), std::string::npos) << r.err.message();
      // Every failure message starts with the method and the quoted URL followed by ": ".
      EXPECT_EQ(r.err.message().rfind("GET \"" + c.url + "\": ", 0), 0u) << r.err.message();
    }
  }
}

TEST(HttpsClient, ServerNameSentForHostNamesOnly) {
  auto& pki = SharedPki();
  auto ctx = testing::ServerContext(pki.leaf);
  struct Seen {
    std::mutex mu;
    std::vector<std::string> names;
  } seen;
  // The callback argument points at seen, which is declared before srv and so outlives the server.
  SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), &seen);
  // Unary plus turns the captureless lambda into the plain function pointer that OpenSSL's C API
  // needs.
  SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), +[](SSL* ssl, int*, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // The callback runs on a runtime thread, so names is only touched under the mutex.
    std::lock_guard l(s->mu);
    s->names.push_back(n ? n : "(none)");
    return SSL_TLSEXT_ERR_OK;
  });
  LoopbackHttpServer srv(Ok, ctx);
  https::Client client(Trusting(pki.ca.CertPem()));
  // The fetches run one after the other, so names arrive in order; an IP literal sends no server
  // name, which is recorded as "(none)".
  ASSERT_TRUE(Fetch(client, srv.Url("/", "localhost")).ok());
  ASSERT_TRUE(Fetch(client, srv.Url("/", "127.0.0.1")).ok());
  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"localhost", "(none)"}));
}

TEST(HttpsClient, RedirectsAreFollowedAndCredentialsStayHome) {
  auto& pki = SharedPki();
  std::string seen_auth_on_final;
  std::string final_method;
  LoopbackHttpServer* self = nullptr;
  // The handler reads self only when a request arrives, after self is set below, to learn the port
  // for the absolute redirect.
  LoopbackHttpServer srv(
      [&](const LoopbackHttpServer::Request& req, LoopbackHttpServer::Response& res) {
        std::string t(req.target());
        if (t == "/start") {
          res.result(http::status::found);
          // A relative Location is resolved against the current URL, keeping its scheme, host and
          // port.
          res.set(http::field::location, "/middle?x=1");
        } else if (t == "/middle?x=1") {
          res.result(http::status::see_other);
          // Same server under another name: credentials must not travel there.
          res.set(http::field::location, "https://localhost:" + std::to_string(self->port()) + "/end");
        } else {
          seen_auth_on_final = std::string(req[http::field::authorization]);
          final_method = std::string(req.method_string());
          res.body() = "arrived";
        }
        return true;
      },
      testing::ServerContext(pki.leaf));
  // Set before any request is sent, so the handler never reads a null pointer.
  self = &srv;
  https::Client client(Trusting(pki.ca.CertPem()));
  https::Request req;
  // A POST sent through a 302 and a 303 ends as a GET, as final_method shows.
  req.method = http::verb::post;
  req.url = srv.Url("/start");
  req.body = "a=b";
  req.headers = {{"Authorization", "Basic c2VjcmV0"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // Redirect lines are logged at DEBUG; the level is set back to INFO once the capture ends.
  log::SetLoggingLevel("DEBUG");
  ::testing::internal::CaptureStderr();
  auto r = RunIo(client.Do(req));
  std::string log = ::testing::internal::GetCapturedStderr();
  log::SetLoggingLevel("INFO");
  ASSERT_TRUE(r.ok()) << r.err.message();
  // Each redirect logs its target first and then the URL it came from.
  const std::string lines[] = {
      "Redirect: GET HTTP/1.1 To: '" + srv.Url("/middle?x=1") + "'\n",
      "  Via: '" + srv.Url("/start") + "'\n",
      "Redirect: GET HTTP/1.1 To: '" + srv.Url("/end", "localhost") + "'\n",
      "  Via: '" + srv.Url("/middle?x=1") + "'\n",
  };
  std::size_t at = 0;
  // Each search starts where the previous line was found, so the lines must appear in this order.
  for (const auto& line : lines) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << log;
  }
  EXPECT_EQ(r.value.status, 200u);
  EXPECT_EQ(r.value.body, "arrived");
  EXPECT_EQ(r.value.url, srv.Url("/end", "localhost"));
  EXPECT_EQ(final_method, "GET");
  // An empty value means no Authorization header arrived on the last hop.
  EXPECT_EQ(seen_auth_on_final, "");
}

TEST(HttpsClient, HeadersCookiesAndPooling) {
  std::string got_header;
  LoopbackHttpServer srv([&](const LoopbackHttpServer::Request& req, LoopbackHttpServer::Response& res) {
    got_header = std::string(req["X-Probe"]);
    // Two Set-Cookie fields, which SetCookies returns as separate entries in order.
    res.insert(http::field::set_cookie, "a=1; Path=/");
    res.insert(http::field::set_cookie, "b=2; Secure");
    res.body() = std::string(req.target());
    return true;
  });
  // No TLS context is needed, since this server speaks plain HTTP.
  https::Client client(nullptr);
  auto r = Fetch(client, srv.Url("/one"), {}, {{"X-Probe", "42"}});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(got_header, "42");
  EXPECT_EQ(r.value.SetCookies(), (std::vector<std::string>{"a=1; Path=/", "b=2; Secure"}));
  // After a complete response the connection goes back to the pool as idle.
  EXPECT_EQ(client.IdleConnections(), 1u);

  ASSERT_TRUE(Fetch(client, srv.Url("/two")).ok());
  EXPECT_EQ(srv.connections(), 1);  // the idle connection was reused

  https::CallOptions close;
  // Asking to close drops the connection after this response instead of pooling it, so the next
  // call must dial again.
  close.close_connection = true;
  ASSERT_TRUE(Fetch(client, srv.Url("/three"), close).ok());
  EXPECT_EQ(client.IdleConnections(), 0u);
  ASSERT_TRUE(Fetch(client, srv.Url("/four")).ok());
  EXPECT_EQ(srv.connections(), 2);
}

TEST(HttpsClient, IdleConnectionClosedByServerIsReplaced) {
  auto& pki = SharedPki();
  LoopbackHttpServer srv(Ok, testing::ServerContext(pki.leaf));
  // The server closes after every response, so each pooled connection is dead by the next call;
  // the client must notice and dial a new one rather than fail.
  srv.CloseAfterEachResponse(true);
  https::Client client(Trusting(pki.ca.CertPem()));
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch(client, srv.Url("/again"));
    ASSERT_TRUE(r.ok()) << i << ": " << r.err.message();
    EXPECT_EQ(r.value.body, "hello");
  }
  // One connection per request shows that none was reused.
  EXPECT_EQ(srv.connections(), 3);
}

TEST(HttpsClient, PerHostLimitMakesCallsShareOneConnection) {
  LoopbackHttpServer srv(Ok);
  https::Limits limits;
  limits.max_conns_per_host = 1;
  https::Client client(nullptr, limits);
  auto both = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both calls concurrently and waits for both; with a limit of one, the
    // second call uses the first call's connection instead of dialing another.
    auto [a, b] = co_await (client.Get(srv.Url("/a")) && client.Get(srv.Url("/b")));
    co_return std::make_pair(a.ok(), b.ok());
  };
  auto [a, b] = RunIo(both());
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpsClient, FailuresAreBounded) {
  LoopbackHttpServer silent([](const auto&, auto&) { return false; });
  LoopbackHttpServer big([](const auto&, LoopbackHttpServer::Response& res) {
    res.body() = std::string(4096, 'x');
    return true;
  });
  // Binding port 0 and closing again yields a port with nothing listening, so the dial is refused.
  asio::ip::tcp::acceptor closed(net::Runtime::Global().context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
  closed.close();

  https::Client client(nullptr);
  https::CallOptions quick;
  quick.timeout = 200ms;
  auto r = Fetch(client, silent.Url("/"), quick);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("time limit of 200ms exceeded"), std::string::npos) << r.err.message();

  https::CallOptions small;
  // The 4096-byte body exceeds the 1024-byte limit, so the read stops with an error.
  small.body_limit = 1024;
  r = Fetch(client, big.Url("/"), small);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("too large"), std::string::npos) << r.err.message();

  r = Fetch(client, closed_url);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("dial tcp 127.0.0.1:"), std::string::npos) << r.err.message();

  r = Fetch(client, "ftp://127.0.0.1/");
  ASSERT_FALSE(r.ok());
  // Only the http and https schemes are accepted.
  EXPECT_NE(r.err.message().find("unsupported protocol scheme"), std::string::npos) << r.err.message();
}

// ---- Connectivity check --------------------------------------------------------------

struct PauseLog {
  std::vector<long> seconds;
  // The pause records the requested duration in whole seconds and returns at once, so backoff is
  // checked without waiting; the lambda captures this, so the PauseLog must outlive the check.
  net::StatusPause fn() {
    return [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      seconds.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      co_return;
    };
  }
};

TEST(ServerStatus, Outcomes) {
  auto& pki = SharedPki();
  int fail_first = 0;
  LoopbackHttpServer srv(
      [&](const LoopbackHttpServer::Request&, LoopbackHttpServer::Response& res) {
        // A positive count answers 503 and counts down; -1 is never decremented, so every answer
        // is 503; 0 lets the default 200 through.
        if (fail_first != 0) {
          if (fail_first > 0) --fail_first;
          res.result(http::status::service_unavailable);
        }
        return true;
      },
      testing::ServerContext(pki.leaf));
  asio::ip::tcp::acceptor closed(net::Runtime::Global().context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string closed_url = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/status";
  closed.close();

  struct Case {
    std::string name;
    int fail_first;  // -1: always
    std::string url, anchors;
    bool skip_verify;
    std::string error;  // empty: success; a trailing '*' matches a prefix
    std::vector<long> pauses;
    int requests;
  };
  const std::string ca = pki.ca.CertPem();
  // A 503 is retried after a pause that starts at 1 second and doubles up to 16: two bad answers
  // give pauses of 1 and 2 and a third request that succeeds, while constant 503s give ten
  // requests, each followed by a pause, then the unreachable error. Dial, trust and URL errors end
  // the check at once with no pause and no request counted, and empty trust anchors fail even with
  // verification skipped.
  const Case cases[] = {
      {"answers 200", 0, srv.Url("/status"), ca, false, "", {}, 1},
      {"two bad answers first", 2, srv.Url("/status"), ca, false, "", {1, 2}, 3},
      {"always 503", -1, srv.Url("/status"), ca, false, "Server '127.0.0.1' is unreachable",
       {1, 2, 4, 8, 16, 16, 16, 16, 16, 16}, 10},
      {"closed port", 0, closed_url, ca, false, "Failed to verify server connectivity: GET*", {}, 0},
      {"untrusted server", 0, srv.Url("/status"), pki.other_ca.CertPem(), false,
       "Failed to verify server connectivity: GET*", {}, 0},
      {"untrusted server, verification skipped", 0, srv.Url("/status"), pki.other_ca.CertPem(), true, "", {}, 1},
      {"no trust anchors", 0, srv.Url("/status"), "", true, "Failed to verify server connectivity: no trust anchors",
       {}, 0},
      {"invalid URL", 0, "::not a url", ca, false, "Failed to verify server connectivity: invalid URL: *", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fail_first = c.fail_first;
    // The server is shared by all cases, so requests are counted as a difference.
    int before = srv.requests();
    PauseLog pauses;
    net::ServerStatusParameters p{c.url, c.anchors, c.skip_verify, 5s, 10};
    Error err = RunIo(net::ServerStatusAsync(p, pauses.fn()));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (c.error.back() == '*') {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(pauses.seconds, c.pauses);
    EXPECT_EQ(srv.requests() - before, c.requests);
  }
}

TEST(ServerStatus, BlockingFormLogsProgress) {
  auto& pki = SharedPki();
  LoopbackHttpServer srv(Ok, testing::ServerContext(pki.leaf));
  ::testing::internal::CaptureStderr();
  // The log lines name the server by the host of the URL, here localhost.
  Error err = net::ServerStatus({srv.Url("/status", "localhost"), pki.ca.CertPem(), false, {}, 1});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err) << err.message();
  EXPECT_NE(log.find("[INFO] Verifying connectivity to server 'localhost'"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Server 'localhost' is reachable"), std::string::npos) << log;
}

}  // namespace
}  // namespace wp
