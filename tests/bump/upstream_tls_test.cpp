/*
 * Tests how a TLS session is opened to a loopback origin and how a bumped certificate is forged
 * for it. Pki builds a root, an intermediate and an enrolled CA, and trusts only the root. Connect
 * runs getCertificate against an Origin that presents a chosen leaf. The result's trust status
 * then picks the CA that the forged chain must verify against: the enrolled CA or the issuer's
 * untrusted CA. Table tests also cover subject patterns, the legacy common-name rule, Punycode and
 * cipher-suite configuration.
 */
#include "bump/upstream_tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "bump/forge_pki.hpp"
#include "config/settings.hpp"

namespace wp::bump {
namespace {

using namespace testpki;
namespace asio = boost::asio;

// Built once per process through K(), so every Pki and every test share these keys. The root, the
// intermediate and every origin leaf all use the EC key; only the enrolled and forging keys are
// RSA.
struct Keys {
  KeyRef enrolled = RSAKey();
  KeyRef leaf = RSAKey();
  KeyRef untrusted = RSAKey();
  KeyRef ec = ECKey();
};
const Keys& K() {
  // A function-local static is built on the first call, and that initialisation is thread-safe
  // under C++11.
  static const Keys k;
  return k;
}

// A test PKI: a root the trust store knows, an intermediate under it, and the
// enrolled CA that signs forged certificates.
struct Pki {
  // Only this root goes into the trust store, so a non-self-signed leaf verifies only when the
  // origin also sends inter.cert.
  Identity root = MakeCA("Test Root", K().ec);
  Identity inter;
  Identity enrolled = MakeCA("Enrolled CA", K().enrolled);
  std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>();
  std::shared_ptr<CertIssuer> issuer;

  Pki() {
    CertSpec s;
    s.subject = {{"CN", "Test Intermediate"}};
    s.ca = true;
    s.issuer = root.cert.get();
    s.issuerKey = root.key.get();
    // The intermediate is signed by the root but reuses the root's EC key pair.
    inter = {MakeCert(s, K().ec.get()), K().ec};
    trust->Add(root.cert.get());
    CertIssuer::Options o;
    o.leafKey = K().leaf;
    o.untrustedCaKey = K().untrusted;
    // From SelfSignedOriginGetsTheUntrustedCA: a leaf that is not trusted gets an issuer named
    // "not-trusted-" plus the enrolled CA's CN. Its untrusted CA uses o.untrustedCaKey, and
    // o.leafKey is the key placed in forged leaves.
    issuer = CertIssuer::New(enrolled.cert, enrolled.key, o).value;
  }

  // With selfSigned the leaf has no issuer and signs itself. An empty san is what the legacy
  // common-name cases pass.
  Identity Leaf(std::vector<std::pair<std::string, std::string>> subject, std::string san, bool selfSigned = false) {
    CertSpec s;
    s.subject = std::move(subject);
    s.san = std::move(san);
    return MakeLeaf(s, selfSigned ? nullptr : &inter, K().ec);
  }

  // Domains are glob patterns and subjects are "ATTR=value/..." patterns. A parse failure is
  // recorded as a test failure, but the verifier is still built from whatever value came back.
  UpstreamVerifier Verifier(std::vector<std::string> domains = {}, std::vector<std::string> subjects = {}) {
    auto ex = CertExceptions::Parse(domains, subjects);
    EXPECT_TRUE(ex.ok()) << ex.err.message();
    return UpstreamVerifier{issuer, trust, std::make_shared<CertExceptions>(std::move(ex.value))};
  }
};

// dstOpenAfterFailure is written only when getCertificate fails, so on success it stays true and
// means nothing.
struct Outcome {
  Result<UpstreamTls> result;
  std::string received;  // what the origin wrote over the target TLS session
  bool originHandshake = false;
  std::string originSNI;
  bool dstOpenAfterFailure = true;
};

// Connects to a loopback origin presenting `id` (plus `chain`) and runs the target side.
Outcome Connect(const UpstreamVerifier& v, const Identity& id, std::vector<CertRef> chain, std::string serverName,
            int originVersion = 0) {
  // Each call gets a fresh io_context, so the origin and client never share timers or sockets with
  // another case.
  asio::io_context ioc;
  Origin origin(ioc, id, std::move(chain), originVersion);
  Outcome out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket sock(ioc);
        // use_nothrow delivers the error code inside a tuple instead of throwing, hence the
        // structured binding.
        auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), origin.port()}, net::use_nothrow);
        EXPECT_FALSE(ec);
        net::AnyStream dst = net::MakeTcpStream(std::move(sock));
        // The 20-second deadline only bounds hung cases; loopback handshakes finish far sooner.
        out.result = co_await getCertificate(v, 7, dst, serverName, "127.0.0.1",
                                             net::Clock::now() + std::chrono::seconds(20));
        // On failure the test records whether getCertificate closed the target stream; every
        // failure test expects it closed.
        if (!out.result) {
          out.dstOpenAfterFailure = dst.IsOpen();
          co_return;
        }
        // The buffer is five bytes, the length of "hello". If the read stops early, substr keeps
        // only the n bytes that arrived, so a short read shows up as a mismatch.
        std::string buf(5, '\0');
        auto [rec, n] = co_await asio::async_read(out.result->tlsDst->stream(), asio::buffer(buf), net::use_nothrow);
        out.received = buf.substr(0, n);
        out.result->tlsDst->Close();  // lets the origin's shutdown finish
        out.result->tlsDst.reset();   // its timers belong to this io_context
      },
      asio::detached);
  // Returns once the client coroutine and all of the origin's pending operations have completed;
  // only then are the origin's flags final.
  ioc.run();
  out.originHandshake = origin.handshakeOK();
  out.originSNI = origin.sni();
  return out;
}

// Checks the forged chain the way a client would. The store holds only the given root, chain
// entries from index 1 on are treated as untrusted intermediates, and the purpose is SSL server.
// The host is checked as an IP or DNS identity. ERR_clear_error keeps a failed check from leaving
// errors for later OpenSSL calls.
bool VerifiesAgainst(const TlsCertificate& tc, X509* root, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (std::size_t i = 1; i < tc.chain.size(); ++i) sk_X509_push(chain, tc.chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, tc.leaf.get(), chain);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  // A literal IP must match an IP SAN; anything else is matched as a host name.
  if (ParseIP(host)) X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), host.c_str());
  else X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

class UpstreamTlsTest : public ::testing::Test {
 protected:
  // Resets the process-wide config before each test, because HandshakeFailuresCloseTheTarget loads
  // TLS client settings that would otherwise carry over.
  void SetUp() override { ASSERT_EQ(config::LoadFromString(""), ""); }
  Pki pki;
};

TEST_F(UpstreamTlsTest, TrustedOriginGetsACertificateFromTheEnrolledCA) {
  auto leaf = pki.Leaf({{"CN", "origin.test"}}, "DNS:origin.test");
  auto out = Connect(pki.Verifier(), leaf, {pki.inter.cert}, "origin.test");
  ASSERT_TRUE(out.result.ok()) << out.result.err.message();
  EXPECT_EQ(out.result->status, certTrustStatus::trusted);
  EXPECT_EQ(out.originSNI, "origin.test");
  EXPECT_EQ(out.received, "hello");  // the target session is usable afterwards
  const TlsCertificate& tc = *out.result->bumpedCert;
  // The forged chain ends with the enrolled CA certificate itself, compared byte for byte by DER.
  EXPECT_EQ(CertificateDER(tc.chain.back().get()), CertificateDER(pki.enrolled.cert.get()));
  EXPECT_TRUE(VerifiesAgainst(tc, pki.enrolled.cert.get(), "origin.test"));
}

// The leaf is self-signed and sent with no chain, so it cannot reach the trusted root and gets
// status untrusted. The forged certificate must then verify only against the untrusted CA.
TEST_F(UpstreamTlsTest, SelfSignedOriginGetsTheUntrustedCA) {
  auto leaf = pki.Leaf({{"CN", "self.test"}}, "DNS:self.test", true);
  auto out = Connect(pki.Verifier(), leaf, {}, "self.test");
  ASSERT_TRUE(out.result.ok()) << out.result.err.message();
  EXPECT_EQ(out.result->status, certTrustStatus::untrusted);
  EXPECT_EQ(out.received, "hello");
  const TlsCertificate& tc = *out.result->bumpedCert;
  EXPECT_EQ(CommonName(X509_get_issuer_name(tc.leaf.get())), "not-trusted-Enrolled CA");
  EXPECT_TRUE(VerifiesAgainst(tc, pki.issuer->untrustedCaCert().get(), "self.test"));
  EXPECT_FALSE(VerifiesAgainst(tc, pki.enrolled.cert.get(), "self.test"));
}

TEST_F(UpstreamTlsTest, StatusOverLoopback) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> subject;
    std::string san;
    bool selfSigned;
    std::string serverName;  // empty: reached by IP without SNI
    std::vector<std::string> domains, subjects;
    certTrustStatus want;
  };
  // The legacy cases leave the SAN empty, so a trusted chain is matched on the CN. For a
  // self-signed legacy leaf, domain globs see an empty name, so only "*" matches
  // (wildcardMatch("*", "") is true), while subject patterns still match the CN.
  const Case cases[] = {
      {"name mismatch", {{"CN", "a.test"}}, "DNS:a.test", false, "b.test", {}, {}, certTrustStatus::untrusted},
      {"IP target without SNI", {{"CN", "ip"}}, "IP:127.0.0.1", false, "", {}, {}, certTrustStatus::trusted},
      {"IP target, IP not in certificate", {{"CN", "ip"}}, "DNS:a.test", false, "", {}, {},
       certTrustStatus::untrusted},
      {"domain glob excuses", {{"CN", "app"}}, "DNS:app.lab.internal", true, "app.lab.internal", {"*.lab.internal"},
       {}, certTrustStatus::certExceptionAllowed},
      {"domain glob of another zone does not", {{"CN", "app"}}, "DNS:app.lab.internal", true, "app.lab.internal",
       {"*.lab.external"}, {}, certTrustStatus::untrusted},
      {"subject pattern excuses", {{"CN", "app.example.com"}}, "DNS:app.example.com", true, "app.example.com", {},
       {"O=Example Corp/CN=*.example.com"}, certTrustStatus::certExceptionAllowed},
      {"subject pattern with a differing attribute does not",
       {{"O", "Other Corp"}, {"CN", "app.example.com"}}, "DNS:app.example.com", true, "app.example.com", {},
       {"O=Example Corp/CN=*.example.com"}, certTrustStatus::untrusted},
      {"legacy common name, trusted chain", {{"CN", "legacy.test"}}, "", false, "legacy.test", {}, {},
       certTrustStatus::trusted},
      {"legacy common name not matching", {{"CN", "legacy.test"}}, "", false, "other.test", {}, {},
       certTrustStatus::untrusted},
      {"legacy self-signed: domain patterns see the empty name", {{"CN", "legacy.test"}}, "", true, "legacy.test",
       {"legacy.test"}, {}, certTrustStatus::untrusted},
      {"legacy self-signed: a lone star matches the empty name", {{"CN", "legacy.test"}}, "", true, "legacy.test",
       {"*"}, {}, certTrustStatus::certExceptionAllowed},
      {"legacy self-signed: subject patterns still apply", {{"CN", "legacy.test"}}, "", true, "legacy.test", {},
       {"CN=legacy.*"}, certTrustStatus::certExceptionAllowed},
  };
  for (const auto& c : cases) {
    auto leaf = pki.Leaf(c.subject, c.san, c.selfSigned);
    std::vector<CertRef> chain;
    // Self-signed cases send no intermediate; the others need it to reach the trusted root.
    if (!c.selfSigned) chain.push_back(pki.inter.cert);
    auto out = Connect(pki.Verifier(c.domains, c.subjects), leaf, chain, c.serverName);
    ASSERT_TRUE(out.result.ok()) << c.what << ": " << out.result.err.message();
    EXPECT_EQ(to_string(out.result->status), to_string(c.want)) << c.what;
    // Without SNI the forged certificate must be valid for the dialed IP address.
    const std::string name = c.serverName.empty() ? "127.0.0.1" : c.serverName;
    // Only untrusted maps to the untrusted CA; trusted and certExceptionAllowed both chain to the
    // enrolled CA.
    X509* expectIssuer = c.want == certTrustStatus::untrusted ? pki.issuer->untrustedCaCert().get()
                                                              : pki.enrolled.cert.get();
    EXPECT_TRUE(VerifiesAgainst(*out.result->bumpedCert, expectIssuer, name)) << c.what;
    // An empty serverName means no SNI was sent, so the origin sees an empty name.
    EXPECT_EQ(out.originSNI, c.serverName) << c.what;
  }
}

TEST_F(UpstreamTlsTest, HandshakeFailuresCloseTheTarget) {
  // The origin speaks TLS 1.0 only: refused by default, accepted when configured.
  auto leaf = pki.Leaf({{"CN", "old.test"}}, "DNS:old.test");
  auto refused = Connect(pki.Verifier(), leaf, {pki.inter.cert}, "old.test", TLS1_VERSION);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_TRUE(refused.result.err.message().starts_with("failed to open target TLS connection: "))
      << refused.result.err.message();
  EXPECT_FALSE(refused.dstOpenAfterFailure);

  // The default client floor refuses a TLS 1.0 origin. Lowering minVersion is not enough, because
  // TLS 1.0 has no GCM or ChaCha suites, so an ECDSA CBC suite that the origin's EC key can use is
  // also configured.
  ASSERT_EQ(config::LoadFromString("[tls.client]\nminVersion = \"1.0\"\n"
                                   "cipherSuites = [\"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA\"]\n"),
            "");
  auto accepted = Connect(pki.Verifier(), leaf, {pki.inter.cert}, "old.test", TLS1_VERSION);
  ASSERT_TRUE(accepted.result.ok()) << accepted.result.err.message();
  EXPECT_EQ(accepted.result->status, certTrustStatus::trusted);
  EXPECT_EQ(accepted.received, "hello");
}

// The peer is accepted but never writes, so the handshake can only end at the 200 ms deadline. The
// error must carry timed_out and the target must be closed.
TEST_F(UpstreamTlsTest, SilentTargetFailsAtTheDeadline) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(ioc);  // accepted, never answers
  Result<UpstreamTls> result;
  bool dstOpen = true;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket sock(ioc);
        // The connect completes against the listening socket's backlog before async_accept runs,
        // so this order does not deadlock.
        co_await sock.async_connect(acceptor.local_endpoint(), net::use_nothrow);
        co_await acceptor.async_accept(held, net::use_nothrow);
        net::AnyStream dst = net::MakeTcpStream(std::move(sock));
        result = co_await getCertificate(pki.Verifier(), 1, dst, "quiet.test", "127.0.0.1",
                                         net::Clock::now() + std::chrono::milliseconds(200));
        dstOpen = dst.IsOpen();
      },
      asio::detached);
  ioc.run();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.err.message().starts_with("failed to open target TLS connection: ")) << result.err.message();
  EXPECT_TRUE(result.err.Is(asio::error::timed_out)) << result.err.message();
  EXPECT_FALSE(dstOpen);
}

// The CA and the issuer are created with an Ed25519 key, but forging for a verified origin fails.
// That failure surfaces as a target-handshake error and closes the target. A null exceptions
// pointer is passed because no pattern applies here.
TEST_F(UpstreamTlsTest, ForgingFailureFailsTheTargetHandshake) {
  Identity edCA = MakeCA("Ed CA", Ed25519Key());
  CertIssuer::Options o;
  o.leafKey = K().leaf;
  o.untrustedCaKey = K().untrusted;
  UpstreamVerifier v{CertIssuer::New(edCA.cert, edCA.key, o).value, pki.trust, nullptr};
  auto leaf = pki.Leaf({{"CN", "ed.test"}}, "DNS:ed.test");
  auto out = Connect(v, leaf, {pki.inter.cert}, "ed.test");
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.err.message(),
            "failed to open target TLS connection: unsupported CA signingkey type 'Ed25519'");
  EXPECT_FALSE(out.dstOpenAfterFailure);
}

// got is "oid=value|" per parsed attribute, or the error text. Short names become dotted OIDs,
// "\/" escapes a slash, only the first '=' splits, and spaces are kept. Empty components,
// lower-case names, an arc of 2^32 and a missing '=' are rejected. A bad glob is reported with its
// OID.
TEST(SubjectPattern, Parse) {
  struct Case {
    std::string text;
    std::string want;  // "oid=value|..." or the error text
  };
  const Case cases[] = {
      {"O=Example Corp/CN=*.example.com", "2.5.4.10=Example Corp|2.5.4.3=*.example.com|"},
      {"O=A\\/B", "2.5.4.10=A/B|"},
      {"CN=a=b/2.5.4.4=x/emailAddress= spaced ", "2.5.4.3=a=b|2.5.4.4=x|1.2.840.113549.1.9.1= spaced |"},
      {"CN=x\\", ""},
      {"/CN=x", "failed to parse pattern: Invalid x509 dn string"},
      {"CN=x/", "failed to parse pattern: Invalid x509 dn string"},
      {"cn=x", "failed to parse pattern: Invalid x509 dn string"},
      {"2.5.4.4294967296=x", "failed to parse pattern: Invalid x509 dn string"},
      {"CN", "failed to parse pattern: Invalid x509 dn string"},
      {"O=ok/CN=[a-", "invalid glob pattern in 2.5.4.3"},
  };
  for (const auto& c : cases) {
    auto r = parseCertSubjectPattern(c.text);
    std::string got;
    if (!r) got = r.err.message();
    else
      for (const auto& a : r.value) got += a.oid + "=" + a.value + "|";
    EXPECT_EQ(got, c.want) << c.text;
  }
  // CertExceptions::Parse prefixes errors with the setting name of the list that failed.
  auto bad = CertExceptions::Parse({}, {"/CN=x"});
  EXPECT_EQ(bad.err.message(), "failed to parse TLSInsecureVerifyCertSubjects: failed to parse pattern: Invalid x509 dn string");
  EXPECT_TRUE(CertExceptions::Parse({"{a,b"}, {}).err.message().starts_with("failed to parse TLSInsecureVerifyDomains: "));
}

// From the cases: an attribute missing from the subject is skipped, but at least one pattern
// attribute must be present. Every subject entry with that OID must match its glob, and matching
// is case-sensitive.
TEST(SubjectPattern, Match) {
  auto name = [](std::vector<std::pair<std::string, std::string>> attrs) {
    X509_NAME* n = X509_NAME_new();
    for (auto& [k, v] : attrs) {
      X509_NAME_add_entry_by_txt(n, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                 static_cast<int>(v.size()), -1, 0);
    }
    // The deleter frees the name at the end of the full expression on the matching line.
    return std::unique_ptr<X509_NAME, void (*)(X509_NAME*)>(n, X509_NAME_free);
  };
  struct Case {
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> subject;
    bool want;
  };
  const Case cases[] = {
      {"O=Example Corp/CN=*.example.com", {{"CN", "app.example.com"}}, true},
      {"O=Example Corp/CN=*.example.com", {{"O", "Other Corp"}, {"CN", "app.example.com"}}, false},
      {"O=Example Corp/CN=*.example.com", {{"O", "Example Corp"}, {"CN", "app.example.com"}}, true},
      {"OU=web", {{"OU", "web"}, {"OU", "ops"}}, false},  // every OU must match
      {"OU={web,ops}", {{"OU", "web"}, {"OU", "ops"}}, true},
      {"CN=App.example.com", {{"CN", "app.example.com"}}, false},  // case matters
      {"L=Berlin", {{"CN", "app.example.com"}}, false},           // nothing in common
      {"2.5.4.3=a?c", {{"CN", "abc"}}, true},
  };
  for (const auto& c : cases) {
    auto p = parseCertSubjectPattern(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(matchCertSubject(p.value, name(c.subject).get()), c.want) << c.pattern;
  }
}

// The rules these cases show: a star covers part of one label only, and matching ignores case. A
// partial-label star never matches an xn-- label, while a whole-label star does. A Unicode CN is
// compared in Punycode. An IPv4 CN matches its IPv4-mapped IPv6 form. A trailing dot is not equal.
// A CN with invalid UTF-8 never matches.
TEST(LegacyCommonName, Rule) {
  struct Case {
    std::string cn, serverName;
    bool want;
  };
  const Case cases[] = {
      {"*.example.com", "app.example.com", true},
      {"*.example.com", "app.sub.example.com", false},
      {"*.Example.COM", "APP.example.com", true},
      {"f*.example.com", "foo.example.com", true},
      {"f*.example.com", "xn--fo-xyz.example.com", false},
      {"*.example.com", "xn--fo-xyz.example.com", true},
      {"bücher.example", "xn--bcher-kva.example", true},
      {"a*b*c.test", "aXXbYYc.test", true},
      {"a*b*c.test", "acb.test", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"example.com", "example.com.", false},
      {"bad\xff.test", "bad.test", false},
  };
  for (const auto& c : cases) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(c.cn.data()),
                               static_cast<int>(c.cn.size()), -1, 0);
    EXPECT_EQ(verifyCertSubjectCN(c.serverName, n), c.want) << c.cn << " vs " << c.serverName;
    X509_NAME_free(n);
  }
  // A lone star matches the empty text, while an empty pattern matches nothing, not even the empty
  // text.
  EXPECT_TRUE(wildcardMatch("*", ""));
  EXPECT_FALSE(wildcardMatch("", ""));
}

// Non-ASCII labels gain the xn-- prefix and ASCII labels pass through unchanged. ASCII case inside
// an encoded label is kept, as with "3B". A truncated UTF-8 sequence is an error.
TEST(LegacyCommonName, Punycode) {
  // RFC 3492 section 7.1 samples and common labels.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"bücher", "xn--bcher-kva"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064a\u061f",
       "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f", "xn--3B-ww4c5e180e575a65lsy2b"},
      {"plain.example", "plain.example"},
  };
  for (const auto& c : cases) {
    auto r = PunycodeToASCII(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value, c.want);
  }
  EXPECT_FALSE(PunycodeToASCII("bad\xc3").ok());
}

// A false return from ApplyCipherSuites means success. The TLS 1.3 ids 0x1301–0x1305 are filtered
// out before comparing, so only the configured TLS 1.2 suites are checked and their order is kept.
// A list with only a TLS 1.3 suite reports failure. An unrecognised version text such as "TLS1.0"
// yields TLS 1.2.
TEST(CipherSuites, ConfiguredNumbersBecomeTheOfferedList) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_FALSE(ApplyCipherSuites(ctx, {0xC02F, 0x1301, 0xC030}));
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  std::vector<std::uint16_t> tls12;
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    auto id = SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i));
    if (id < 0x1301 || id > 0x1305) tls12.push_back(id);
  }
  EXPECT_EQ(tls12, (std::vector<std::uint16_t>{0xC02F, 0xC030}));
  EXPECT_TRUE(ApplyCipherSuites(ctx, {0x1301}));  // nothing configurable left
  SSL_CTX_free(ctx);
  EXPECT_EQ(ParseClientMinVersion("1.0"), TLS1_VERSION);
  EXPECT_EQ(ParseClientMinVersion("1.3"), TLS1_3_VERSION);
  EXPECT_EQ(ParseClientMinVersion("TLS1.0"), TLS1_2_VERSION);
}

}  // namespace
}  // namespace wp::bump
