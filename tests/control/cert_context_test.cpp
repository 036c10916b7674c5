#include "control/cert_context.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config/settings.hpp"
#include "control/keys.hpp"
#include "net/loopback_server.hpp"
#include "net/runtime.hpp"
#include "support/test_pki.hpp"
#include "util/dn.hpp"
#include "util/format.hpp"

namespace wp::control {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using wp::testing::TestCert;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

fs::perms Perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "certctx-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string Der(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

struct ProxyCertOptions {
  std::string ou = "Corvel ICAP proxy1";
  long serial = 1001;
  long not_before = -3600, not_after = 86400;
  std::vector<std::string> crl_urls;
};

// The certificate the backend would issue to the proxy: OU and CN, signed by `ca`
// (self-signed without one).
TestCert MakeProxyCert(const ProxyCertOptions& o, const TestCert* ca) {
  TestCert out;
  out.key = wp::testing::MakeKey();
  X509* c = X509_new();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), o.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), o.not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), o.not_after);
  X509_NAME* name = X509_get_subject_name(c);
  if (!o.ou.empty())
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.ou.c_str()), -1,
                               -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("proxy1"), -1, -1, 0);
  X509_set_issuer_name(c, ca ? X509_get_subject_name(ca->cert.get()) : name);
  X509_set_pubkey(c, out.key.get());
  if (!o.crl_urls.empty()) {
    std::string cdp;
    for (const auto& u : o.crl_urls) cdp += (cdp.empty() ? "URI:" : ",URI:") + u;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca ? ca->cert.get() : c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_crl_distribution_points, cdp.c_str());
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, ca ? ca->key.get() : out.key.get(), EVP_sha256());
  out.cert = std::shared_ptr<X509>(c, X509_free);
  return out;
}

std::string MakeCrlDer(const TestCert& ca, const std::vector<long>& revoked) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert.get()));
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long s : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, s);
    X509_REVOKED_set_serialNumber(r, serial);
    X509_REVOKED_set_revocationDate(r, now);
    X509_CRL_add0_revoked(crl, r);
    ASN1_INTEGER_free(serial);
  }
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, ca.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return out;
}

// A closed loopback port: bound once, then released.
unsigned short ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

constexpr const char* kCasPath = "/authorizer/api/v1/icap/cas";

// The backend's CA service over TLS: the CA list, the CA's own CRL and a CRL served
// under a distribution-point path.
class CaService {
 public:
  CaService()
      : api_ca_(wp::testing::MakeCA("API Root")),
        issuing_ca_(wp::testing::MakeCA("Corvel ICAP CA")),
        other_ca_(wp::testing::MakeCA("Unrelated CA")),
        server_([this](const auto& req, auto& res) { return Handle(req, res); },
                wp::testing::ServerContext(wp::testing::MakeLeaf(api_ca_))) {
    SetCaList(Sprintf(R"([{"id":"other","x509_certificate":"%s"},{"id":"ca1","group_id":"g","size":2048,)"
                      R"("x509_certificate":"%s"}])",
                      Base64Encode(Der(other_ca_.cert.get())), Base64Encode(Der(issuing_ca_.cert.get()))));
    SetOwnCrl(MakeCrlDer(issuing_ca_, {}));
  }

  void SetCaList(std::string body, http::status st = http::status::ok) {
    std::lock_guard l(mu_);
    ca_list_ = std::move(body);
    ca_status_ = st;
  }
  void SetOwnCrl(std::string der) {
    std::lock_guard l(mu_);
    own_crl_ = std::move(der);
  }
  void SetPointCrl(std::string der) {
    std::lock_guard l(mu_);
    point_crl_ = std::move(der);
  }
  std::string ListUrl() const { return server_.Url(kCasPath); }
  std::string PointUrl(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_.port()) + "/dp/ca1.crl";
  }
  std::string Anchors() const { return api_ca_.CertPem(); }
  const TestCert& issuing_ca() const { return issuing_ca_; }
  int requests() const { return server_.requests(); }
  std::vector<std::string> paths() const {
    std::lock_guard l(mu_);
    return paths_;
  }

 private:
  bool Handle(const wp::testing::LoopbackHttpServer::Request& req, wp::testing::LoopbackHttpServer::Response& res) {
    std::lock_guard l(mu_);
    std::string target(req.target());
    paths_.push_back(target);
    if (target == kCasPath) {
      res.result(ca_status_);
      res.body() = ca_list_;
    } else if (target == std::string(kCasPath) + "/ca1/crl" && !own_crl_.empty()) {
      res.body() = own_crl_;
    } else if (target == "/dp/ca1.crl" && !point_crl_.empty()) {
      res.body() = point_crl_;
    } else {
      res.result(http::status::not_found);
    }
    return true;
  }

  TestCert api_ca_, issuing_ca_, other_ca_;
  mutable std::mutex mu_;
  std::string ca_list_, own_crl_, point_crl_;
  http::status ca_status_ = http::status::ok;
  std::vector<std::string> paths_;
  wp::testing::LoopbackHttpServer server_;
};

class CertContextTest : public ::testing::Test {
 protected:
  void SetUp() override { config::LoadFromString(""); }

  fs::path CertFile() const { return dir_.path / "proxy.crt"; }
  fs::path KeyFile() const { return dir_.path / "proxy.key"; }
  CertContext MakeContext() const { return CertContext(CertFile().string(), KeyFile().string()); }

  Error Check(const TestCert& cert, const std::string& name = "proxy1") {
    WriteText(CertFile(), cert.CertPem(), fs::perms::owner_read | fs::perms::owner_write);
    CertContext ctx(CertFile().string(), KeyFile().string());
    return ctx.CheckCertificateValidity(svc_.ListUrl(), svc_.Anchors(), name);
  }

  TempDir dir_;
  CaService svc_;
};

dn::Name Subject(const std::string& text) {
  auto n = dn::ParsePKIXName(text, "/", "\\");
  EXPECT_TRUE(n.ok()) << n.err.message();
  return n.value;
}

TEST_F(CertContextTest, ValidCertificatePassesWithTheCaServiceCrl) {
  auto err = Check(MakeProxyCert({}, &svc_.issuing_ca()));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(svc_.paths(), (std::vector<std::string>{kCasPath, std::string(kCasPath) + "/ca1/crl"}));
}

TEST_F(CertContextTest, RevokedCertificateFails) {
  svc_.SetOwnCrl(MakeCrlDer(svc_.issuing_ca(), {7, 1001}));
  auto err = Check(MakeProxyCert({}, &svc_.issuing_ca()));
  EXPECT_EQ(err.message(), "certificate validation failed: certificate has been revoked");
}

TEST_F(CertContextTest, UnreachableDistributionPointFallsBackToCaServiceCrl) {
  ProxyCertOptions o;
  o.crl_urls = {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.crl"};
  auto cert = MakeProxyCert(o, &svc_.issuing_ca());
  EXPECT_FALSE(Check(cert));
  svc_.SetOwnCrl(MakeCrlDer(svc_.issuing_ca(), {1001}));
  EXPECT_EQ(Check(cert).message(), "certificate validation failed: certificate has been revoked");
}

TEST_F(CertContextTest, HttpDistributionPointIsRetriedOverHttps) {
  // The point names http on a TLS-only port: the plain attempt fails, the https one
  // brings a CRL that revokes the certificate, and it wins over the CA service's list.
  svc_.SetPointCrl(MakeCrlDer(svc_.issuing_ca(), {1001}));
  ProxyCertOptions o;
  o.crl_urls = {svc_.PointUrl("http")};
  EXPECT_EQ(Check(MakeProxyCert(o, &svc_.issuing_ca())).message(),
            "certificate validation failed: certificate has been revoked");
  for (const auto& p : svc_.paths()) EXPECT_NE(p, std::string(kCasPath) + "/ca1/crl");
}

TEST_F(CertContextTest, CrlSignedByAnotherKeyIsRefused) {
  auto stranger = wp::testing::MakeCA("Corvel ICAP CA");  // same name, other key
  svc_.SetOwnCrl(MakeCrlDer(stranger, {}));
  auto err = Check(MakeProxyCert({}, &svc_.issuing_ca()));
  EXPECT_EQ(err.message().rfind("certificate validation failed: failed to check CRL: ", 0), 0u) << err.message();
}

TEST_F(CertContextTest, LocalRefusalsComeBeforeAnyRequest) {
  ProxyCertOptions expired;
  expired.not_before = -2 * 86400;
  expired.not_after = -86400;
  ProxyCertOptions future;
  future.not_before = 86400;
  future.not_after = 2 * 86400;
  ProxyCertOptions no_ou;
  no_ou.ou = "";
  struct Case {
    TestCert cert;
    std::string name;
    std::string want;
  } cases[] = {
      {MakeProxyCert(expired, &svc_.issuing_ca()), "proxy1", "certificate has expired"},
      {MakeProxyCert(future, &svc_.issuing_ca()), "proxy1", "certificate is not yet valid"},
      {MakeProxyCert({}, &svc_.issuing_ca()), "proxy2", "cannot validate certificate: certificate subject do not match"},
      {MakeProxyCert(no_ou, &svc_.issuing_ca()), "proxy1", "cannot validate certificate: no subject OU set"},
      {MakeProxyCert({}, nullptr), "proxy1", "certificate is self signed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.cert, c.name).message(), c.want);
  EXPECT_EQ(svc_.requests(), 0);

  // An empty expected name matches any unit.
  EXPECT_FALSE(Check(MakeProxyCert({}, &svc_.issuing_ca()), ""));
}

TEST_F(CertContextTest, CaListFailures) {
  auto cert = MakeProxyCert({}, &svc_.issuing_ca());
  struct Case {
    std::string body;
    http::status status;
    std::string want_prefix;
  } cases[] = {
      {"", http::status::ok, "cannot validate certificate: no CA certificate available"},
      {"[]", http::status::ok, "cannot validate certificate: no CA certificate available"},
      {"[]", http::status::not_found, "cannot validate certificate: failed to get ca cert: 404 Not Found"},
      {"{}", http::status::ok, "cannot validate certificate: failed to decode ca certs: "},
      {R"([{"id":"x","x509_certificate":"###"}])", http::status::ok,
       "cannot validate certificate: failed to decode ca certs: "},
      {R"([{"id":"x","x509_certificate":"AAAA"}])", http::status::ok,
       "cannot validate certificate: failed to decode ca certs: "},
      {R"([{"id":7}])", http::status::ok, "cannot validate certificate: failed to decode ca certs: "},
  };
  for (const auto& c : cases) {
    svc_.SetCaList(c.body, c.status);
    auto msg = Check(cert).message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << c.body << " -> " << msg;
  }
}

TEST_F(CertContextTest, TrustAnchorsAreRequiredAndUsed) {
  auto cert = MakeProxyCert({}, &svc_.issuing_ca());
  WriteText(CertFile(), cert.CertPem(), fs::perms::owner_read | fs::perms::owner_write);
  auto ctx = MakeContext();
  EXPECT_EQ(ctx.CheckCertificateValidity(svc_.ListUrl(), "", "proxy1").message(),
            "cannot validate certificate: no trust anchors");
  // Anchors that do not cover the service's certificate: the CA list cannot be fetched.
  auto msg = ctx.CheckCertificateValidity(svc_.ListUrl(), wp::testing::MakeCA("Other").CertPem(), "proxy1").message();
  EXPECT_EQ(msg.rfind("cannot validate certificate: failed to get ca certs: ", 0), 0u) << msg;
}

TEST_F(CertContextTest, MissingOrMalformedFile) {
  auto ctx = MakeContext();
  EXPECT_EQ(ctx.CheckCertificateValidity(svc_.ListUrl(), svc_.Anchors(), "proxy1").message().rfind("open ", 0), 0u);
  WriteText(CertFile(), "junk", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ctx.CheckCertificateValidity(svc_.ListUrl(), svc_.Anchors(), "proxy1").message(), "not in pem format");
}

TEST(ParseX509PEMCertificate, Table) {
  auto ca = wp::testing::MakeCA("T");
  auto ok = ParseX509PEMCertificate(ca.CertPem());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(X509_cmp(ok.value.get(), ca.cert.get()), 0);
  EXPECT_EQ(ParseX509PEMCertificate("").err.message(), "not in pem format");
  EXPECT_EQ(ParseX509PEMCertificate(ca.KeyPem()).err.message(), "not in pem format");
  auto bad = ParseX509PEMCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.err.message(), "not in pem format");
}

TEST_F(CertContextTest, RequestCertificateMakesMatchingKeyAndCsr) {
  auto ctx = MakeContext();
  EXPECT_EQ(ctx.RequestCertificate(nullptr, {}).message(), "invalid certificate subject name");
  auto subject = Subject("OU=Web Proxy gw1/CN=gw1");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {"gw1.example.test", "127.0.0.1", "::1", "b.example.test"}));

  std::string csr = ctx.csr();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(csr.data(), int(csr.size())), BIO_free);
  X509_REQ* req = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(req, nullptr) << csr;
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);

  char line[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req), line, sizeof(line));
  EXPECT_STREQ(line, "/OU=Web Proxy gw1/CN=gw1");

  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* sans = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      got.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      got.push_back("IP:" + std::to_string(ASN1_STRING_length(gn->d.iPAddress)));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"DNS:gw1.example.test", "DNS:b.example.test", "IP:4", "IP:16"}));
  sk_GENERAL_NAME_pop_free(sans, GENERAL_NAME_free);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // The key written later is the one the request carries.
  ctx.WriteCertificate("CERT", "CA");
  std::string key_pem = ReadAll(KeyFile());
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
  X509_REQ_free(req);
}

TEST_F(CertContextTest, RequestWithoutAltNamesHasNoExtension) {
  auto ctx = MakeContext();
  auto subject = Subject("C=DE/O=Org/OU=u1/OU=u2/CN=x");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  std::string csr = ctx.csr();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(csr.data(), int(csr.size())), BIO_free);
  X509_REQ* req = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(req, nullptr);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  EXPECT_EQ(sk_X509_EXTENSION_num(exts), 0);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_NAME* name = X509_REQ_get_subject_name(req);
  // Both units share one set, right after the organisation.
  ASSERT_EQ(X509_NAME_entry_count(name), 5);
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 2)), X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 3)));
  EXPECT_NE(X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 1)), X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 2)));
  X509_REQ_free(req);
}

TEST_F(CertContextTest, WriteSetsPermissionsOnceEvenOverLooseFiles) {
  auto ctx = MakeContext();
  auto subject = Subject("OU=u/CN=c");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  WriteText(KeyFile(), "old key", fs::perms::all);
  WriteText(CertFile(), "old cert and more text", fs::perms::owner_read | fs::perms::owner_write);
  ctx.WriteCertificate("NEW CERT", "CA TEXT");
  EXPECT_EQ(ReadAll(CertFile()), "NEW CERT");
  EXPECT_EQ(Perms(CertFile()), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  EXPECT_EQ(Perms(KeyFile()), fs::perms::owner_read | fs::perms::owner_write);
  std::string key = ReadAll(KeyFile());
  EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);

  ctx.WriteCertificate("SECOND", "CA");
  EXPECT_EQ(ReadAll(CertFile()), "NEW CERT");
  EXPECT_EQ(ReadAll(KeyFile()), key);
  EXPECT_TRUE(ctx.certCreated());
}

TEST_F(CertContextTest, CsrIsHandedOutOnceAndLaterCallersWaitForTheFiles) {
  auto ctx = MakeContext();
  EXPECT_EQ(ctx.GetCSR(), "");  // nothing prepared
  ctx.Wait();                   // returns at once
  auto subject = Subject("OU=u/CN=c");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  std::string first = ctx.GetCSR();
  EXPECT_EQ(first.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);

  auto second = std::async(std::launch::async, [&] { return ctx.GetCSR(); });
  auto waiter = std::async(std::launch::async, [&] { ctx.Wait(); });
  auto& rt = net::Runtime::Global();
  auto async_csr = boost::asio::co_spawn(rt.executor(), ctx.AsyncGetCSR(), boost::asio::use_future);
  auto async_wait = boost::asio::co_spawn(rt.executor(), ctx.AsyncWait(), boost::asio::use_future);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(async_csr.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ctx.WriteCertificate("CERT", "CA");
  EXPECT_EQ(second.get(), "");
  waiter.get();
  EXPECT_EQ(async_csr.get(), "");
  async_wait.get();
  EXPECT_EQ(ctx.GetCSR(), "");
}

TEST_F(CertContextTest, WaitBlocksUntilWrittenWithoutAnyRequestTaken) {
  auto ctx = MakeContext();
  auto subject = Subject("OU=u/CN=c");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  auto waiter = std::async(std::launch::async, [&] { ctx.Wait(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ctx.WriteCertificate("CERT", "CA");
  waiter.get();
}

TEST(ApiCaDecoding, FieldsAndTypes) {
  auto r = DecodeApiCAs(R"([{"id":"a","group_id":"g","type":"t","size":4096,"public_key":"pk","comment":"c",)"
                        R"("public_key_string":"pks","x509_certificate":"eA==","extra":[1]}, null])");
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].ID, "a");
  EXPECT_EQ(r.value[0].Size, 4096);
  EXPECT_EQ(r.value[0].X509Certificate, "eA==");
  EXPECT_TRUE(DecodeApiCAs("null").ok());
  for (const char* bad : {"{", "[1]", R"([{"size":"1"}])", R"([{"size":1.5}])", R"([{"comment":false}])"})
    EXPECT_FALSE(DecodeApiCAs(bad).ok()) << bad;
}

}  // namespace
}  // namespace wp::control
