/*
 * Builds a throwaway X.509 hierarchy with OpenSSL for tests. MakeCert does the real work: it makes
 * a key, fills serial, validity, subject and issuer names, adds extensions and signs. It signs
 * with the issuer's key, or with its own key when there is no issuer, and MakeCA and MakeLeaf only
 * preset its options. The PEM helpers write through memory BIOs, and ServerContext loads a leaf,
 * its key and any chain certificates into a TLS server context. Every OpenSSL failure goes through
 * Check and Die, which end the process instead of throwing.
 */
#include "support/test_pki.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace wp::testing {

namespace {

// Prints the OpenSSL error queue and aborts, which stops the whole test binary and not just the
// current test.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out before the
// caller's unique_ptr frees it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The context names both issuer and subject because the "hash" and "keyid:always" values are
// computed from their keys, so cert must already hold its public key. X509_add_ext stores its own
// copy, which is why ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

}  // namespace

std::string CertToPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  Check(PEM_write_bio_X509(b.get(), cert) == 1, "PEM_write_bio_X509");
  return BioText(b.get());
}

std::string KeyToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no password are given, so the key is written unencrypted.
  Check(PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
  return BioText(b.get());
}

std::string TestCert::CertPem() const { return CertToPem(cert.get()); }
std::string TestCert::KeyPem() const { return KeyToPem(key.get()); }

std::shared_ptr<EVP_PKEY> MakeKey(KeyType type) {
  EVP_PKEY* k = type == KeyType::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  Check(k != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

TestCert MakeCert(const CertOptions& o, const TestCert* issuer) {
  TestCert out;
  out.key = MakeKey(o.key_type);
  std::shared_ptr<X509> x(X509_new(), X509_free);
  Check(x != nullptr, "X509_new");
  X509* c = x.get();
  // Version numbers count from zero, so 2 marks an X.509 v3 certificate, which the extensions
  // below require.
  Check(X509_set_version(c, 2) == 1, "X509_set_version");

  long serial = o.serial;
  // A serial of zero asks for a random one: three random bytes are masked to 23 bits and one is
  // added, so serials lie in 1..0x800000. All-ones bytes give 0x7FFFFF + 1 = 0x800000. The fourth
  // byte is never used.
  if (serial == 0) {
    unsigned char r[4];
    RAND_bytes(r, sizeof r);
    serial = 1 + ((static_cast<long>(r[0]) << 16 | r[1] << 8 | r[2]) & 0x7fffff);
  }
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Offsets are seconds from now, so with the defaults the certificate is valid from an hour ago
  // until thirty days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(o.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(o.not_after.count()));

  X509_NAME* name = X509_get_subject_name(c);
  if (!o.organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.organization.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, both for the issuer name and for the extension
  // context.
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  Check(X509_set_issuer_name(c, X509_get_subject_name(issuer_cert)) == 1, "X509_set_issuer_name");
  Check(X509_set_pubkey(c, out.key.get()) == 1, "X509_set_pubkey");

  AddExt(c, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(c, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (o.is_ca) {
    AddExt(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    std::string eku;
    if (o.server_auth) eku = "serverAuth";
    // With both flags set this yields "serverAuth,clientAuth". With neither flag set the extended
    // key usage extension is left out.
    if (o.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
    if (!eku.empty()) AddExt(c, issuer_cert, NID_ext_key_usage, eku);
  }
  std::string san;
  for (const auto& d : o.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExt(c, issuer_cert, NID_subject_alt_name, san);
  if (!o.crl_urls.empty()) {
    std::string cdp;
    for (const auto& u : o.crl_urls) cdp += (cdp.empty() ? "URI:" : ",URI:") + u;
    AddExt(c, issuer_cert, NID_crl_distribution_points, cdp);
  }
  // A self-signed certificate is signed with its own key and any other with the issuer's key,
  // always using SHA-256.
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  Check(X509_sign(c, signer, EVP_sha256()) > 0, "X509_sign");
  out.cert = std::move(x);
  return out;
}

TestCert MakeCA(const std::string& common_name) {
  CertOptions o;
  o.common_name = common_name;
  o.is_ca = true;
  o.not_after = std::chrono::seconds(365 * 24 * 3600);
  return MakeCert(o, nullptr);
}

TestCert MakeLeaf(const TestCert& ca, const std::string& common_name, std::vector<std::string> dns_names,
                  std::vector<std::string> ip_addresses) {
  CertOptions o;
  o.common_name = common_name;
  o.dns_names = std::move(dns_names);
  o.ip_addresses = std::move(ip_addresses);
  return MakeCert(o, &ca);
}

// TLS 1.2 is the lowest version accepted. add1 takes its own reference to each chain certificate,
// so the context does not depend on the chain vector staying alive.
std::shared_ptr<boost::asio::ssl::context> ServerContext(const TestCert& leaf, const std::vector<TestCert>& chain) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* n = ctx->native_handle();
  Check(SSL_CTX_set_min_proto_version(n, TLS1_2_VERSION) == 1, "SSL_CTX_set_min_proto_version");
  Check(SSL_CTX_use_certificate(n, leaf.cert.get()) == 1, "SSL_CTX_use_certificate");
  Check(SSL_CTX_use_PrivateKey(n, leaf.key.get()) == 1, "SSL_CTX_use_PrivateKey");
  for (const auto& c : chain) Check(SSL_CTX_add1_chain_cert(n, c.cert.get()) == 1, "SSL_CTX_add1_chain_cert");
  return ctx;
}

}  // namespace wp::testing
