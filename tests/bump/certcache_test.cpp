/*
 * Tests CertIssuer, which forges a leaf certificate for a target certificate and a trust status
 * and caches the result. Trusted targets are signed by the enrolled CA, and untrusted ones by a
 * "not-trusted" CA that the issuer derives from it. Fixture builds the CA and the issuer with
 * shared keys and a clock the test moves through its `now` field. Forge wraps
 * getBumpedCertificate. Origin makes target certificates, SanText flattens their alternative names
 * into comparable text, and VerifiesAgainst runs OpenSSL chain verification against one root.
 * Together they check fields, name insertion, validity clipping, signature algorithms, cache
 * keying, expiry, eviction and the exact-match SAN helper.
 */
#include "bump/certcache.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "bump/forge_pki.hpp"

namespace wp::bump {
namespace {

using namespace testpki;
using std::chrono::hours;
using std::chrono::seconds;

// RSA keys are slow to make; every test shares these.
struct Keys {
  KeyRef caRSA = RSAKey();
  KeyRef leaf = RSAKey();
  KeyRef untrusted = RSAKey();
  KeyRef caEC = ECKey();
  KeyRef origin = ECKey();
};
const Keys& K() {
  static const Keys k;
  return k;
}

struct Fixture {
  Identity ca;
  std::shared_ptr<CertIssuer> issuer;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // Times are seconds relative to now: by default the CA is valid from one day ago until 365 days
  // ahead, and the cache holds 1000 entries.
  explicit Fixture(KeyRef caKey = K().caRSA, long caNotAfter = 365L * 86400, std::size_t capacity = 1000) {
    ca = MakeCA("Enrolled CA", caKey, -86400, caNotAfter);
    CertIssuer::Options o;
    o.capacity = capacity;
    o.leafKey = K().leaf;
    o.untrustedCaKey = K().untrusted;
    o.now = [this] { return now; };
    auto r = CertIssuer::New(ca.cert, ca.key, o);
    EXPECT_TRUE(r.ok()) << r.err.message();
    issuer = r.value;
  }

  // On error the failure is recorded but r.value is still returned, so callers check the result
  // with ASSERT_TRUE before using it.
  TlsCertificatePtr Forge(X509* target, certTrustStatus s, std::string_view name) {
    auto r = issuer->getBumpedCertificate(target, s, name);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
};

// notBefore and notAfter are offsets in seconds from now, so the default target started an hour
// ago and ends in 30 days. It is built with the shared EC origin key.
CertRef Origin(std::string san, long notBefore = -3600, long notAfter = 30L * 86400,
               std::vector<std::pair<std::string, std::string>> subject = {{"CN", "origin.test"}}) {
  CertSpec s;
  s.subject = std::move(subject);
  s.san = std::move(san);
  s.notBefore = notBefore;
  s.notAfter = notAfter;
  s.keyUsage = "critical,digitalSignature,keyEncipherment";
  s.extKeyUsage = "serverAuth,clientAuth";
  return MakeCert(s, K().origin.get());
}

std::string SanText(const X509* c) {
  SubjectAltNames s = GetSubjectAltNames(c);
  std::string out;
  for (auto& d : s.dns) out += "DNS:" + d + " ";
  for (auto& e : s.emails) out += "email:" + e + " ";
  for (auto& ip : s.ips) out += "IP:" + IPText(ip) + " ";
  for (auto& u : s.uris) out += "URI:" + u + " ";
  return out;
}

// The store holds only `root` and no intermediates are passed, so the leaf must be signed directly
// by root, serve the SSL server purpose and match `host`. ERR_clear_error keeps a failed
// verification from leaving errors queued on this thread for later OpenSSL calls.
bool VerifiesAgainst(const TlsCertificate& tc, X509* root, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, tc.leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

// The derived CA must copy only the enrolled CA's CN (prefixed) and its validity, be self-signed
// with SHA-512/RSA, allow no further CA below it, and carry only keyCertSign.
TEST(CertIssuer, UntrustedCAIsMadeFromTheEnrolledCA) {
  Fixture f;
  X509* u = f.issuer->untrustedCaCert().get();
  EXPECT_EQ(CommonName(X509_get_subject_name(u)), "not-trusted-Enrolled CA");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(u)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(u), X509_get_issuer_name(u)), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(u), X509_get0_notBefore(f.ca.cert.get())), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(u), X509_get0_notAfter(f.ca.cert.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(u), NID_sha512WithRSAEncryption);
  EXPECT_EQ(X509_check_ca(u), 1);
  EXPECT_EQ(X509_get_pathlen(u), 0);
  EXPECT_EQ(X509_get_key_usage(u), static_cast<uint32_t>(KU_KEY_CERT_SIGN));
  ASSERT_NE(X509_get0_subject_key_id(u), nullptr);
  EXPECT_EQ(X509_verify(u, X509_get0_pubkey(u)), 1);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(u), nullptr);
  EXPECT_LE(BN_num_bytes(serial), 8);
  BN_free(serial);
}

TEST(CertIssuer, ForgedCertificateFields) {
  Fixture f;
  auto target = Origin("DNS:origin.test,DNS:*.origin.test,IP:10.0.0.7,email:a@origin.test,URI:https://origin.test/",
                       -3600, 30L * 86400,
                       {{"C", "DE"}, {"O", "Origin Corp"}, {"OU", "Web"}, {"OU", "Ops"}, {"L", "Berlin"},
                        {"emailAddress", "x@origin.test"}, {"CN", "origin.test"}});
  auto tc = f.Forge(target.get(), certTrustStatus::trusted, "other.test");
  X509* c = tc->leaf.get();

  // Subject: the browser-visible attribute types in a fixed order, one set per type.
  X509_NAME* subj = X509_get_subject_name(c);
  // The two OU values end up in one multi-valued set, while emailAddress from the target is
  // dropped.
  EXPECT_EQ(NameString(subj), "CN=origin.test,OU=Web+OU=Ops,O=Origin Corp,L=Berlin,C=DE");
  EXPECT_EQ(X509_NAME_get_index_by_NID(subj, NID_pkcs9_emailAddress, -1), -1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(f.ca.cert.get())), 0);

  // Trusted with names: kept exactly, the server name is not added.
  EXPECT_EQ(SanText(c), "DNS:origin.test DNS:*.origin.test email:a@origin.test IP:10.0.0.7 URI:https://origin.test/ ");

  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(c), K().leaf.get()), 1);
  // The forged certificate's key is the configured leaf key object itself, as pointer equality
  // shows.
  EXPECT_EQ(tc->key.get(), K().leaf.get());
  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  // Neither basicConstraints nor a subject key id is present, but the authority key id equals the
  // CA's subject key id, which links the leaf to it.
  EXPECT_EQ(X509_get_ext_by_NID(c, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(c, NID_subject_key_identifier, -1), -1);
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(c);
  ASSERT_NE(akid, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, X509_get0_subject_key_id(f.ca.cert.get())), 0);

  // Serial: at most 8 significant bytes, positive, fresh per forging.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  EXPECT_LE(BN_num_bytes(bn), 8);
  EXPECT_FALSE(BN_is_negative(bn));
  BN_free(bn);
  // A different status means a separate cache entry and a newly signed certificate, so the serials
  // must differ.
  auto other = f.Forge(target.get(), certTrustStatus::certExceptionAllowed, "other.test");
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(c), X509_get0_serialNumber(other->leaf.get())), 0);

  // Chain: forged leaf, then the CA's own bytes; it verifies up to the CA.
  ASSERT_EQ(tc->chain.size(), 2u);
  // The second chain element must be byte-identical to the enrolled CA's DER.
  EXPECT_EQ(CertificateDER(tc->chain[1].get()), CertificateDER(f.ca.cert.get()));
  EXPECT_TRUE(VerifiesAgainst(*tc, f.ca.cert.get(), "origin.test"));
}

TEST(CertIssuer, ServerNameInAlternativeNames) {
  Fixture f;
  struct Case {
    const char* what;
    std::string san;
    certTrustStatus status;
    std::string serverName;
    std::string want;
  };
  // The cases show that comparison ignores letter case, a wildcard does not count as covering a
  // name, IP names are parsed, and an IPv4-mapped IPv6 address equals its IPv4 form (and prints as
  // IPv4).
  const Case cases[] = {
      {"trusted legacy certificate gets the name", "", certTrustStatus::trusted, "origin.test", "DNS:origin.test "},
      {"untrusted gets the name", "DNS:a.test", certTrustStatus::untrusted, "b.test", "DNS:a.test DNS:b.test "},
      {"name already present in other case", "DNS:A.Test", certTrustStatus::untrusted, "a.test", "DNS:A.Test "},
      {"wildcard is plain text", "DNS:*.a.test", certTrustStatus::certExceptionAllowed, "x.a.test",
       "DNS:*.a.test DNS:x.a.test "},
      {"IP name becomes an IP name", "DNS:a.test", certTrustStatus::untrusted, "10.1.2.3",
       "DNS:a.test IP:10.1.2.3 "},
      {"IPv4-mapped form counts as present", "IP:::ffff:10.1.2.3", certTrustStatus::untrusted, "10.1.2.3",
       "IP:10.1.2.3 "},
      {"IPv6 name", "", certTrustStatus::untrusted, "2001:db8::1", "IP:2001:db8::1 "},
  };
  for (const auto& c : cases) {
    auto target = Origin(c.san, -3600, 30L * 86400, {{"CN", c.what}});
    auto tc = f.Forge(target.get(), c.status, c.serverName);
    ASSERT_TRUE(tc) << c.what;
    EXPECT_EQ(SanText(tc->leaf.get()), c.want) << c.what;
  }
}

TEST(CertIssuer, ValidityStaysInsideTheSigningCA) {
  // With the CA ending at +100 days, a target ending at +400 days is clipped. A target starting 10
  // days ago is moved up to the CA's start one day ago. Both ends of an expired target (-400 to
  // -300 days) fall before the CA's start, so both are replaced.
  Fixture f(K().caRSA, 100L * 86400);  // the enrolled CA ends in 100 days
  auto caNotBefore = NotBefore(f.ca.cert.get()), caNotAfter = NotAfter(f.ca.cert.get());
  struct Case {
    const char* what;
    long nb, na;
    certTrustStatus status;
    bool wantCaBefore, wantCaAfter;
  };
  const Case cases[] = {
      {"inside stays", -3600, 30L * 86400, certTrustStatus::trusted, false, false},
      {"beyond the CA ends with it", -3600, 400L * 86400, certTrustStatus::trusted, false, true},
      {"older start begins with the CA", -10L * 86400, 30L * 86400, certTrustStatus::trusted, true, false},
      {"excused expired gets the CA's validity", -400L * 86400, -300L * 86400, certTrustStatus::certExceptionAllowed,
       true, true},
  };
  for (const auto& c : cases) {
    auto target = Origin("DNS:v.test", c.nb, c.na, {{"CN", c.what}});
    auto tc = f.Forge(target.get(), c.status, "v.test");
    ASSERT_TRUE(tc) << c.what;
    X509* leaf = tc->leaf.get();
    EXPECT_EQ(NotBefore(leaf), c.wantCaBefore ? caNotBefore : NotBefore(target.get())) << c.what;
    EXPECT_EQ(NotAfter(leaf), c.wantCaAfter ? caNotAfter : NotAfter(target.get())) << c.what;
  }
}

TEST(CertIssuer, SignatureFollowsTheCAKeyType) {
  Fixture ec(K().caEC);
  auto target = Origin("DNS:s.test");
  auto tc = ec.Forge(target.get(), certTrustStatus::trusted, "s.test");
  ASSERT_TRUE(tc);
  EXPECT_EQ(X509_get_signature_nid(tc->leaf.get()), NID_ecdsa_with_SHA256);
  EXPECT_TRUE(VerifiesAgainst(*tc, ec.ca.cert.get(), "s.test"));

  // An Ed25519 CA cannot sign forged certificates; the untrusted CA (RSA) still can.
  Fixture ed(Ed25519Key());
  // Both statuses signed by the enrolled CA fail with the same message, while untrusted uses the
  // RSA untrusted CA and succeeds.
  for (auto s : {certTrustStatus::trusted, certTrustStatus::certExceptionAllowed}) {
    auto r = ed.issuer->getBumpedCertificate(target.get(), s, "s.test");
    EXPECT_EQ(r.err.message(), "unsupported CA signingkey type 'Ed25519'");
  }
  auto u = ed.Forge(target.get(), certTrustStatus::untrusted, "s.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(X509_get_signature_nid(u->leaf.get()), NID_sha256WithRSAEncryption);
  // Only the untrusted forging succeeded, so a size of 1 shows the two failures left no entry.
  EXPECT_EQ(ed.issuer->CacheSize(), 1u);  // failures are not cached
}

TEST(CertIssuer, CacheSharesOneCertificatePerTargetAndStatus) {
  Fixture f;
  auto target = Origin("DNS:c.test");
  auto a = f.Forge(target.get(), certTrustStatus::untrusted, "first.test");
  auto b = f.Forge(target.get(), certTrustStatus::untrusted, "second.test");
  EXPECT_EQ(a.get(), b.get());
  // b is the cached object from the first call, so it carries first.test, and the later server
  // name is ignored.
  EXPECT_EQ(SanText(b->leaf.get()), "DNS:c.test DNS:first.test ");
  EXPECT_EQ(certCacheKey(target.get(), certTrustStatus::untrusted).size(), 64u);

  // The statuses are cached side by side, each signed by its own CA.
  auto t = f.Forge(target.get(), certTrustStatus::trusted, "c.test");
  auto x = f.Forge(target.get(), certTrustStatus::certExceptionAllowed, "c.test");
  EXPECT_NE(t.get(), x.get());
  EXPECT_NE(certCacheKey(target.get(), certTrustStatus::trusted),
            certCacheKey(target.get(), certTrustStatus::certExceptionAllowed));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(a->leaf.get()), X509_get_subject_name(f.issuer->untrustedCaCert().get())),
            0);
  // One entry each for untrusted, trusted and certExceptionAllowed.
  EXPECT_EQ(f.issuer->CacheSize(), 3u);

  // A different certificate for the same names is a different entry.
  auto reissued = Origin("DNS:c.test");
  // Same names but a newly made certificate gives a different key, so the key depends on more than
  // the names.
  EXPECT_NE(f.Forge(reissued.get(), certTrustStatus::untrusted, "first.test").get(), a.get());
}

TEST(CertIssuer, ConcurrentForgingsOfOneTargetShareTheResult) {
  Fixture f;
  auto target = Origin("DNS:race.test");
  // A handshake's target certificate is verified (filling OpenSSL's caches) on one
  // thread before any forging; the threads here share it, so do the same first.
  X509_check_purpose(target.get(), -1, 0);
  std::vector<std::thread> threads;
  std::vector<const TlsCertificate*> got(6);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = f.issuer->getBumpedCertificate(target.get(), certTrustStatus::trusted, "race.test");
      // Only addresses are compared; each thread's shared_ptr is released when its lambda ends.
      got[i] = r.ok() ? r.value.get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(f.issuer->CacheSize(), 1u);
}

TEST(CertIssuer, CacheEntriesExpire) {
  Fixture f;
  // Lives 8 hours after its last use.
  auto longLived = Origin("DNS:long.test");
  auto a = f.Forge(longLived.get(), certTrustStatus::trusted, "long.test");
  // Trace: created at 0 h, hit at 7 h (renewed), hit at 14 h (7 h after renewal), then at 22 h 1
  // s, more than 8 h after the last hit, it is forged again.
  f.now += hours(7);
  EXPECT_EQ(f.Forge(longLived.get(), certTrustStatus::trusted, "long.test").get(), a.get());
  f.now += hours(7);  // 14 h after creation, 7 h after the hit that renewed it
  EXPECT_EQ(f.Forge(longLived.get(), certTrustStatus::trusted, "long.test").get(), a.get());
  f.now += hours(8) + seconds(1);
  EXPECT_NE(f.Forge(longLived.get(), certTrustStatus::trusted, "long.test").get(), a.get());

  // A certificate ending sooner than 8 hours is never served after its end.
  auto shortLived = Origin("DNS:short.test", -3600, 3600);
  // The short target's one-hour validity is relative to real time, and f.now is about 22 hours
  // ahead, so the clock is reset first.
  f.now = std::chrono::system_clock::now();
  auto s = f.Forge(shortLived.get(), certTrustStatus::trusted, "short.test");
  f.now += std::chrono::minutes(30);
  EXPECT_EQ(f.Forge(shortLived.get(), certTrustStatus::trusted, "short.test").get(), s.get());
  // At 90 minutes the certificate has passed its 60-minute end, so it is forged anew even though
  // it was used under 8 hours ago.
  f.now += hours(1);
  auto after = f.Forge(shortLived.get(), certTrustStatus::trusted, "short.test");
  EXPECT_NE(after.get(), s.get());
}

TEST(CertIssuer, LeastRecentlyUsedEntryIsDropped) {
  Fixture f(K().caRSA, 365L * 86400, 2);
  auto t1 = Origin("DNS:1.test"), t2 = Origin("DNS:2.test"), t3 = Origin("DNS:3.test");
  auto a1 = f.Forge(t1.get(), certTrustStatus::trusted, "1.test");
  auto a2 = f.Forge(t2.get(), certTrustStatus::trusted, "2.test");
  EXPECT_EQ(f.Forge(t1.get(), certTrustStatus::trusted, "1.test").get(), a1.get());  // 1 is now the newest
  f.Forge(t3.get(), certTrustStatus::trusted, "3.test");                              // drops 2
  EXPECT_EQ(f.issuer->CacheSize(), 2u);
  EXPECT_EQ(f.Forge(t1.get(), certTrustStatus::trusted, "1.test").get(), a1.get());
  EXPECT_NE(f.Forge(t2.get(), certTrustStatus::trusted, "2.test").get(), a2.get());
}

TEST(CertSANs, ExactMatch) {
  using boost::asio::ip::make_address;
  std::vector<std::string> dns = {"A.example.com", "*.wild.test"};
  std::vector<boost::asio::ip::address> ips = {make_address("10.0.0.1"), make_address("::ffff:10.0.0.2"),
                                               make_address("2001:db8::1")};
  // DNS matching ignores case but treats "*" literally. IPv4 and IPv4-mapped IPv6 forms match in
  // either direction, and IPv6 text is compared after parsing, so "2001:DB8:0::1" equals
  // "2001:db8::1".
  EXPECT_TRUE(certSANSContainExactMatch(dns, ips, "a.EXAMPLE.com"));
  EXPECT_TRUE(certSANSContainExactMatch(dns, ips, "*.wild.test"));
  EXPECT_FALSE(certSANSContainExactMatch(dns, ips, "x.wild.test"));
  EXPECT_TRUE(certSANSContainExactMatch(dns, ips, "10.0.0.2"));
  EXPECT_TRUE(certSANSContainExactMatch(dns, ips, "::ffff:10.0.0.1"));
  EXPECT_TRUE(certSANSContainExactMatch(dns, ips, "2001:DB8:0::1"));
  EXPECT_FALSE(certSANSContainExactMatch(dns, ips, "10.0.0.3"));
}

TEST(CertIssuer, ConstructionChecks) {
  // Called without Options, so the defaults apply. A null certificate or key is refused with its
  // own message.
  EXPECT_EQ(CertIssuer::New(nullptr, K().caRSA).err.message(), "CA certificate missing");
  auto ca = MakeCA("x", K().caRSA);
  EXPECT_EQ(CertIssuer::New(ca.cert, nullptr).err.message(), "CA private key missing");
}

}  // namespace
}  // namespace wp::bump
