#include "bump/certcache.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "log/log.hpp"
#include "util/format.hpp"

namespace wp::bump {

namespace {

constexpr auto kCacheLifetime = std::chrono::hours(8);

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string NameDER(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

// 8 bytes from the secure random source as an unsigned big-endian number.
Error SetRandomSerial(X509* cert) {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return Error::New(OpenSSLErrorText("failed to read random serial"));
  BIGNUM* bn = BN_bin2bn(b, sizeof b, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!serial || X509_set_serialNumber(cert, serial) != 1) {
    ASN1_INTEGER_free(serial);
    return Error::New(OpenSSLErrorText("failed to set serial number"));
  }
  ASN1_INTEGER_free(serial);
  return {};
}

bool IsPrintable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?*").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The subject re-encoded from the attribute types a browser shows; every value of one
// type goes into one set; common name and serial number keep their last value only.
Error CopySubject(const X509_NAME* from, X509_NAME* to) {
  struct Kind {
    int nid;
    bool single;
  };
  static constexpr Kind kinds[] = {
      {NID_countryName, false},      {NID_stateOrProvinceName, false}, {NID_localityName, false},
      {NID_streetAddress, false},    {NID_postalCode, false},          {NID_organizationName, false},
      {NID_organizationalUnitName, false}, {NID_commonName, true},     {NID_serialNumber, true},
  };
  for (const Kind& k : kinds) {
    std::vector<std::string> values;
    int i = -1;
    while ((i = X509_NAME_get_index_by_NID(from, k.nid, i)) >= 0) {
      std::string v = EntryText(X509_NAME_get_entry(from, i));
      if (k.single) values.assign(1, v);
      else values.push_back(v);
    }
    if (k.single && !values.empty() && values.front().empty()) values.clear();
    bool first = true;
    for (const auto& v : values) {
      int type = IsPrintable(v) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
      if (X509_NAME_add_entry_by_NID(to, k.nid, type, reinterpret_cast<const unsigned char*>(v.data()),
                                     static_cast<int>(v.size()), -1, first ? 0 : -1) != 1) {
        return Error::New(OpenSSLErrorText("failed to encode subject"));
      }
      first = false;
    }
  }
  return {};
}

Error AddExtension(X509* cert, X509_EXTENSION* ext) {
  bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) return Error::New(OpenSSLErrorText("failed to add certificate extension"));
  return {};
}

// Copies an extension of the target by its type, with the criticality a browser
// expects (key usage critical, extended key usage not).
Error CopyExtension(const X509* target, X509* cert, int nid, int critical) {
  int idx = X509_get_ext_by_NID(target, nid, -1);
  if (idx < 0) return {};
  X509_EXTENSION* src = X509_get_ext(target, idx);
  return AddExtension(cert, X509_EXTENSION_create_by_NID(nullptr, nid, critical, X509_EXTENSION_get_data(src)));
}

GENERAL_NAME* MakeName(int type, std::string_view value) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
  GENERAL_NAME_set0_value(g, type, s);
  return g;
}

GENERAL_NAME* MakeIP(const boost::asio::ip::address& a) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size()));
  } else {
    auto b = a.to_v6().to_bytes();
    ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size()));
  }
  GENERAL_NAME_set0_value(g, GEN_IPADD, s);
  return g;
}

// Alternative names in the order DNS, e-mail, IP, URI; critical when the subject is
// empty, as RFC 5280 requires.
Error AddSubjectAltNames(X509* cert, const SubjectAltNames& sans) {
  if (sans.empty()) return {};
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const auto& d : sans.dns) sk_GENERAL_NAME_push(gens, MakeName(GEN_DNS, d));
  for (const auto& e : sans.emails) sk_GENERAL_NAME_push(gens, MakeName(GEN_EMAIL, e));
  for (const auto& ip : sans.ips) sk_GENERAL_NAME_push(gens, MakeIP(ip));
  for (const auto& u : sans.uris) sk_GENERAL_NAME_push(gens, MakeName(GEN_URI, u));
  int critical = X509_NAME_entry_count(X509_get_subject_name(cert)) == 0 ? 1 : 0;
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, critical, gens);
  GENERAL_NAMES_free(gens);
  return AddExtension(cert, ext);
}

Error AddAuthorityKeyId(X509* cert, const X509* ca) {
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(const_cast<X509*>(ca));
  if (!skid || ASN1_STRING_length(skid) == 0) return {};
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  akid->keyid = ASN1_OCTET_STRING_dup(skid);
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_authority_key_identifier, 0, akid);
  AUTHORITY_KEYID_free(akid);
  return AddExtension(cert, ext);
}

// The digest for a signing key; RSA (PKCS #1 v1.5) and ECDSA sign with SHA-256.
Result<const EVP_MD*> SigningDigest(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC) return EVP_sha256();
  std::string name;
  if (id == EVP_PKEY_DSA) name = "DSA";
  else if (id == EVP_PKEY_ED25519) name = "Ed25519";
  else if (id == EVP_PKEY_ED448) name = "Ed448";
  else name = Sprintf("%d", id);
  return Errorf("unsupported CA signingkey type '%s'", name);
}

}  // namespace

Error TlsCertificate::UseOn(SSL* ssl) const {
  if (!leaf || !key) return Error::New("no certificate");
  if (SSL_use_certificate(ssl, leaf.get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1) {
    return Error::New(OpenSSLErrorText("failed to install certificate"));
  }
  if (SSL_set_session_id_context(ssl, sessionContext.data(), sessionContext.size()) != 1)
    return Error::New(OpenSSLErrorText("failed to set session context"));
  SSL_clear_chain_certs(ssl);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, chain[i].get()) != 1) return Error::New(OpenSSLErrorText("failed to add chain"));
  }
  return {};
}

std::string certCacheKey(const X509* target, certTrustStatus status) {
  std::string data = to_string(status);
  data += NameDER(X509_get_subject_name(target));
  data += NameDER(X509_get_issuer_name(target));
  data += SerialDecimal(target);
  SubjectAltNames sans = GetSubjectAltNames(target);
  for (const auto& d : sans.dns) data += d;
  for (const auto& ip : sans.ips) data += IPText(ip);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Result<CertRef> MakeUntrustedCA(const X509* enrolledCa, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Error::New(OpenSSLErrorText("x509: allocation failed"));
  if (Error e = SetRandomSerial(cert.get())) return e;
  std::string cn = "not-trusted-" + CommonName(X509_get_subject_name(enrolledCa));
  X509_NAME* name = X509_get_subject_name(cert.get());
  int type = IsPrintable(cn) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, type, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_set1_notBefore(cert.get(), X509_get0_notBefore(enrolledCa)) != 1 ||
      X509_set1_notAfter(cert.get(), X509_get0_notAfter(enrolledCa)) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Error::New(OpenSSLErrorText("x509: failed to fill certificate"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error e = AddExtension(cert.get(), X509V3_EXT_conf_nid(nullptr, &ctx, nid, value))) return e;
  }
  if (X509_sign(cert.get(), key, EVP_sha512()) <= 0) return Error::New(OpenSSLErrorText("x509: signing failed"));
  return AdoptCert(cert.release());
}

Result<std::shared_ptr<CertIssuer>> CertIssuer::New(CertRef caCert, KeyRef caKey, Options opts) {
  if (!caCert) return Error::New("CA certificate missing");
  if (!caKey) return Error::New("CA private key missing");
  std::shared_ptr<CertIssuer> c(new CertIssuer());
  c->caCert_ = std::move(caCert);
  c->caKey_ = std::move(caKey);
  c->now_ = std::move(opts.now);
  c->capacity_ = opts.capacity == 0 ? 1 : opts.capacity;
  c->leafKey_ = opts.leafKey;
  if (!c->leafKey_) {
    auto k = GenerateRSAKey(2048);
    if (!k) return Errorf("failed to generate private key for bumped certificates: %w", k.err);
    c->leafKey_ = k.value;
  }
  c->untrustedCaKey_ = opts.untrustedCaKey;
  if (!c->untrustedCaKey_) {
    auto k = GenerateRSAKey(2048);
    if (!k) return Errorf("failed to generate untrusted CA private key: %w", k.err);
    c->untrustedCaKey_ = k.value;
  }
  auto ca = MakeUntrustedCA(c->caCert_.get(), c->untrustedCaKey_.get());
  if (!ca) return Errorf("failed to generate untrusted CA certificate: %w", ca.err);
  // Parsed back from its encoding so that what is presented is exactly what was signed.
  auto parsed = ParseCertificateDER(CertificateDER(ca.value.get()));
  if (!parsed) return Errorf("failed to parse untrusted CA certificate: %w", parsed.err);
  c->untrustedCaCert_ = parsed.value;
  // OpenSSL fills a certificate's extension cache on first use; forgings run in
  // parallel, so fill it here, before any of them reads the signing certificates.
  for (X509* signer : {c->caCert_.get(), c->untrustedCaCert_.get()}) X509_check_purpose(signer, -1, 0);
  return c;
}

CertIssuer::~CertIssuer() = default;

boost::asio::any_io_executor CertIssuer::SigningExecutor() {
  // Never destroyed: jobs may still hold the last reference to an issuer at exit.
  static auto* pool = new boost::asio::thread_pool(2);
  return pool->get_executor();
}

CertIssuer::WallClock::time_point CertIssuer::Now() const { return now_ ? now_() : WallClock::now(); }

std::size_t CertIssuer::CacheSize() const {
  std::lock_guard lock(certMutex);
  return certs.size();
}

Result<TlsCertificatePtr> CertIssuer::getBumpedCertificate(X509* target, certTrustStatus status,
                                                           std::string_view serverName) {
  std::string statusName = to_string(status);
  log::NOVUTrace(10, "looking up %s certificate for subject '%s' issuer '%s' serial %s", statusName,
                 NameString(X509_get_subject_name(target)), NameString(X509_get_issuer_name(target)),
                 SerialDecimal(target));

  const bool enrolled = status == certTrustStatus::trusted || status == certTrustStatus::certExceptionAllowed;
  const X509* ca = enrolled ? caCert_.get() : untrustedCaCert_.get();
  const bool excused = status == certTrustStatus::certExceptionAllowed;

  // The forged validity never reaches outside the signing CA's.
  const ASN1_TIME* notBefore = X509_get0_notBefore(target);
  if (excused || ASN1_TIME_compare(notBefore, X509_get0_notBefore(ca)) < 0) notBefore = X509_get0_notBefore(ca);
  const ASN1_TIME* notAfter = X509_get0_notAfter(target);
  if (excused || ASN1_TIME_compare(notAfter, X509_get0_notAfter(ca)) > 0) notAfter = X509_get0_notAfter(ca);

  // The earlier of the two, so a certificate past its end is never served from here.
  const auto now = Now();
  const auto expiry = std::min(now + kCacheLifetime, ToTimePoint(notAfter));
  const std::string key = certCacheKey(target, status);

  {
    std::lock_guard lock(certMutex);
    auto it = certs.find(key);
    if (it != certs.end()) {
      certCacheItem& item = it->second->second;
      if (!(now > item.cacheExpiry)) {
        item.cacheExpiry = expiry;
        lru_.splice(lru_.begin(), lru_, it->second);
        log::NOVUTrace(10, "returning cert from cache, cache key: %s", key);
        return item.cert;
      }
      log::NOVUTrace(10, "removing expired cert from cache, cache key: %s", key);
      lru_.erase(it->second);
      certs.erase(it);
    }
  }

  auto forged = forge(target, status, serverName, notBefore, notAfter);
  if (!forged) return forged.err;

  std::lock_guard lock(certMutex);
  auto it = certs.find(key);
  if (it != certs.end() && !(now > it->second->second.cacheExpiry)) {
    // Another handshake forged the same certificate meanwhile: keep one shared copy.
    lru_.splice(lru_.begin(), lru_, it->second);
    log::NOVUTrace(10, "returning cert from cache, cache key: %s", key);
    return it->second->second.cert;
  }
  if (it != certs.end()) {
    lru_.erase(it->second);
    certs.erase(it);
  }
  lru_.emplace_front(key, certCacheItem{forged.value, expiry});
  certs[key] = lru_.begin();
  while (certs.size() > capacity_) {
    certs.erase(lru_.back().first);
    lru_.pop_back();
  }
  log::NOVUTrace(10, "returning generated cert, cache key: %s", key);
  return forged.value;
}

Result<TlsCertificatePtr> CertIssuer::forge(X509* target, certTrustStatus status, std::string_view serverName,
                                            const ASN1_TIME* notBefore, const ASN1_TIME* notAfter) {
  const bool enrolled = status == certTrustStatus::trusted || status == certTrustStatus::certExceptionAllowed;
  const CertRef& caCert = enrolled ? caCert_ : untrustedCaCert_;
  const KeyRef& caKey = enrolled ? caKey_ : untrustedCaKey_;

  auto digest = SigningDigest(caKey.get());
  if (!digest) return digest.err;

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Error::New(OpenSSLErrorText("x509: allocation failed"));
  if (Error e = SetRandomSerial(cert.get())) return e;
  if (Error e = CopySubject(X509_get_subject_name(target), X509_get_subject_name(cert.get()))) return e;
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) != 1 ||
      X509_set1_notBefore(cert.get(), notBefore) != 1 || X509_set1_notAfter(cert.get(), notAfter) != 1 ||
      X509_set_pubkey(cert.get(), leafKey_.get()) != 1) {
    return Error::New(OpenSSLErrorText("x509: failed to fill certificate"));
  }
  if (Error e = CopyExtension(target, cert.get(), NID_key_usage, 1)) return e;
  if (Error e = CopyExtension(target, cert.get(), NID_ext_key_usage, 0)) return e;

  SubjectAltNames sans = GetSubjectAltNames(target);
  const bool keepAsIs = status == certTrustStatus::trusted && !sans.empty();
  if (!keepAsIs && !serverName.empty() && !certSANSContainExactMatch(sans.dns, sans.ips, serverName)) {
    log::NOVUTrace(10, "Adding servername '%s' to %s certificate SAN", serverName, to_string(status));
    if (auto ip = ParseIP(serverName)) sans.ips.push_back(*ip);
    else sans.dns.emplace_back(serverName);
  }
  if (Error e = AddSubjectAltNames(cert.get(), sans)) return e;
  if (Error e = AddAuthorityKeyId(cert.get(), caCert.get())) return e;

  if (X509_sign(cert.get(), caKey.get(), digest.value) <= 0) {
    return Error::New(OpenSSLErrorText("x509: certificate signing failed"));
  }
  const std::string der = CertificateDER(cert.get());
  auto parsed = ParseCertificateDER(der);
  if (!parsed) return parsed.err;
  auto caCopy = ParseCertificateDER(CertificateDER(caCert.get()));
  if (!caCopy) return caCopy.err;

  auto out = std::make_shared<TlsCertificate>();
  out->leaf = parsed.value;
  out->chain = {parsed.value, caCopy.value};
  out->key = leafKey_;
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), out->sessionContext.data());
  return TlsCertificatePtr(std::move(out));
}

}  // namespace wp::bump
