/*
 * Builds OpenSSL test material in two layers. The key helpers and MakeCert turn a CertSpec into a
 * signed certificate. MakeCA and MakeLeaf fill in a spec, then pair the resulting certificate with
 * its key as an Identity. A leaf is chained by pointing its spec at a CA Identity's certificate
 * and key, and MakeCert reads those only while it signs. Origin takes an Identity, plus any extra
 * chain certificates, into its TLS context. It serves a single loopback connection and records
 * whether the handshake finished and which SNI name came with it.
 */
#pragma once
// Test certificates for the certificate forging and target verification tests:
// CAs, intermediates and leaves made with OpenSSL, plus a one-shot TLS origin on
// loopback that presents a chosen chain.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bump/x509util.hpp"
#include "net/runtime.hpp"

namespace wp::bump::testpki {

// Input to MakeCert. Each empty string field leaves its extension out, because AddExt returns
// early on an empty value. Setting issuer without issuerKey would name the issuer but still sign
// with the subject key.
struct CertSpec {
  // Subject attributes in order, as (short name, value).
  std::vector<std::pair<std::string, std::string>> subject;
  // "DNS:a.test,IP:127.0.0.1" (OpenSSL config form); empty for none.
  std::string san;
  bool ca = false;
  std::string keyUsage;   // e.g. "critical,digitalSignature,keyEncipherment"
  std::string extKeyUsage;  // e.g. "serverAuth"
  // Validity relative to now, in seconds.
  long notBefore = -3600;
  // 30 days is 2,592,000 seconds. The L suffix makes the multiplication happen in long.
  long notAfter = 30L * 24 * 3600;
  // Signer; self-signed when absent.
  X509* issuer = nullptr;
  EVP_PKEY* issuerKey = nullptr;
};

// Unwraps the result of GenerateRSAKey and throws on failure, so a test fails during setup instead
// of carrying on with an empty key.
inline KeyRef RSAKey(int bits = 2048) {
  auto k = GenerateRSAKey(bits);
  if (!k) throw std::runtime_error(k.err.message());
  return k.value;
}

inline KeyRef ECKey() {
  auto k = GenerateECKey("P-256");
  if (!k) throw std::runtime_error(k.err.message());
  return k.value;
}

inline KeyRef Ed25519Key() {
  // Ed25519 takes no size parameter. The key is wrapped with AdoptKey into the same KeyRef type
  // that the other generators return.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("ed25519 keygen");
  return AdoptKey(k);
}

// Adds one extension written in OpenSSL config syntax. The context names both issuer and subject
// so that "hash" and "keyid" can compute key identifiers. With no config database, values that
// refer to config sections fail. X509_add_ext stores a copy, which is why the local extension is
// freed right after.
inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline CertRef MakeCert(const CertSpec& s, EVP_PKEY* key) {
  X509* c = X509_new();
  // Version value 2 means X.509 v3, which is needed for any extension.
  X509_set_version(c, 2);
  // Shared by every call in the process: the first certificate gets serial 1001, the next 1002,
  // and so on, so no two certificates made here share a serial.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_NAME* name = X509_get_subject_name(c);
  for (const auto& [k, v] : s.subject) {
    X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  }
  // For a self-signed spec the certificate is its own issuer: the issuer name copies its own
  // subject, and the signing key is the subject key.
  X509* issuer = s.issuer ? s.issuer : c;
  EVP_PKEY* signer = s.issuerKey ? s.issuerKey : key;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  // Both times are offsets in seconds from the current time. With the default spec, notBefore is
  // now minus 3600.
  X509_time_adj_ex(X509_getm_notBefore(c), 0, s.notBefore, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(c), 0, s.notAfter, nullptr);
  X509_set_pubkey(c, key);
  if (s.ca) AddExt(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
  // A CA with no key usage given gets keyCertSign and cRLSign. A leaf with none gets no key usage
  // extension at all.
  AddExt(c, issuer, NID_key_usage, s.keyUsage.empty() && s.ca ? "critical,keyCertSign,cRLSign" : s.keyUsage);
  AddExt(c, issuer, NID_ext_key_usage, s.extKeyUsage);
  AddExt(c, issuer, NID_subject_alt_name, s.san);
  AddExt(c, issuer, NID_subject_key_identifier, "hash");
  // "keyid" reads the issuer's subject key identifier, which every certificate from MakeCert
  // carries.
  if (s.issuer) AddExt(c, issuer, NID_authority_key_identifier, "keyid");
  // Ed25519 signs the message itself and needs a null digest. Every other key type is signed with
  // SHA-256.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(c, signer, md) <= 0) throw std::runtime_error("sign failed");
  return AdoptCert(c);
}

struct Identity {
  CertRef cert;
  KeyRef key;
};

// By default the CA is valid from one day ago to one year ahead, with subject O=Test PKI and CN
// set to cn. It is self-signed with key.
inline Identity MakeCA(const std::string& cn, KeyRef key, long notBefore = -86400, long notAfter = 365L * 86400) {
  CertSpec s;
  s.subject = {{"O", "Test PKI"}, {"CN", cn}};
  s.ca = true;
  s.notBefore = notBefore;
  s.notAfter = notAfter;
  return {MakeCert(s, key.get()), key};
}

// The spec is taken by value, so the caller's copy keeps its empty extKeyUsage. A null issuer
// gives a self-signed leaf.
inline Identity MakeLeaf(CertSpec s, const Identity* issuer, KeyRef key) {
  if (issuer) {
    s.issuer = issuer->cert.get();
    s.issuerKey = issuer->key.get();
  }
  if (s.extKeyUsage.empty()) s.extKeyUsage = "serverAuth";
  return {MakeCert(s, key.get()), key};
}

inline std::chrono::system_clock::time_point NotAfter(const X509* c) { return ToTimePoint(X509_get0_notAfter(c)); }
inline std::chrono::system_clock::time_point NotBefore(const X509* c) { return ToTimePoint(X509_get0_notBefore(c)); }

// A TLS server on 127.0.0.1 that accepts one connection, completes the handshake,
// writes "hello" and closes. Run it on the test's io_context.
class Origin {
 public:
  // A maxVersion of 0 leaves the protocol bounds at their defaults. Any other value pins both
  // minimum and maximum to that version and drops the security level to 0 with all ciphers
  // allowed, so an old protocol can still complete a handshake.
  Origin(boost::asio::io_context& ioc, const Identity& id, std::vector<CertRef> extraChain = {},
         int maxVersion = 0)
      : ctx_(boost::asio::ssl::context::tls_server), acceptor_(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX* c = ctx_.native_handle();
    SSL_CTX_use_certificate(c, id.cert.get());
    SSL_CTX_use_PrivateKey(c, id.key.get());
    // add1 takes its own reference to each certificate, so extraChain may go away after
    // construction.
    for (auto& x : extraChain) SSL_CTX_add1_chain_cert(c, x.get());
    if (maxVersion) {
      SSL_CTX_set_security_level(c, 0);
      SSL_CTX_set_min_proto_version(c, maxVersion);
      SSL_CTX_set_max_proto_version(c, maxVersion);
      SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
    }
    // serve runs only once the test runs ioc. It is a member coroutine holding this, so the Origin
    // must outlive it.
    boost::asio::co_spawn(ioc, serve(), boost::asio::detached);
  }
  // The acceptor was bound to port 0, so the operating system picked the port. This reads the port
  // back.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // ok_ and sni_ are written by serve on the io_context, so read them after that context has run
  // the connection.
  bool handshakeOK() const { return ok_; }
  std::string sni() const { return sni_; }

 private:
  boost::asio::awaitable<void> serve() {
    // Only one connection is ever accepted. An accept or handshake error ends serve with ok_ left
    // false.
    auto [ec, sock] = co_await acceptor_.async_accept(net::use_nothrow);
    if (ec) co_return;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(std::move(sock), ctx_);
    auto [hec] = co_await s.async_handshake(boost::asio::ssl::stream_base::server, net::use_nothrow);
    if (hec) co_return;
    ok_ = true;
    // OpenSSL returns null when the client sent no SNI, which is stored as an empty string.
    const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    sni_ = name ? name : "";
    // Errors from the write and the shutdown are ignored. The stream is destroyed when the
    // coroutine ends.
    co_await boost::asio::async_write(s, boost::asio::buffer(std::string_view("hello")), net::use_nothrow);
    co_await s.async_shutdown(net::use_nothrow);
  }
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool ok_ = false;
  std::string sni_;
};

}  // namespace wp::bump::testpki
