#pragma once
// Forged certificates for intercepted tunnels and their cache.
//
// A forged certificate copies the presentable parts of the target's own leaf and is
// signed by the enrolled CA (trusted or excused targets) or by a per-process CA that
// no browser trusts. All forged certificates share one leaf key made at start-up, so
// no key is ever generated on the handshake path.
#include <array>
#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bump/x509util.hpp"
#include "util/error.hpp"

namespace wp::bump {

// What a TLS server presents: chain (forged leaf first, then the signing CA), key and
// the parsed leaf. Never changed once built; shared by every tunnel that uses it.
struct TlsCertificate {
  std::vector<CertRef> chain;
  KeyRef key;
  CertRef leaf;
  // SHA-256 of the leaf: browser sessions resume only under the very certificate
  // they were made with.
  std::array<unsigned char, 32> sessionContext{};

  // Installs certificate, chain and key on a server-side SSL object.
  Error UseOn(SSL* ssl) const;
};
using TlsCertificatePtr = std::shared_ptr<const TlsCertificate>;

// Hex SHA-256 over the status name, subject and issuer DER, decimal serial, DNS names
// and IP texts of the target certificate. Independent of the server name.
std::string certCacheKey(const X509* target, certTrustStatus status);

class CertIssuer {
 public:
  using WallClock = std::chrono::system_clock;

  struct Options {
    std::size_t capacity = 1000;
    // Wall-clock source (tests move time forward).
    std::function<WallClock::time_point()> now;
    // Pre-made keys; generated (RSA 2048) when absent. Tests reuse keys to save time.
    KeyRef leafKey;
    KeyRef untrustedCaKey;
  };

  // Generates the leaf key and the untrusted CA. Errors carry the construction texts
  // ("failed to generate private key for bumped certificates: %w", ...).
  static Result<std::shared_ptr<CertIssuer>> New(CertRef caCert, KeyRef caKey, Options opts);
  static Result<std::shared_ptr<CertIssuer>> New(CertRef caCert, KeyRef caKey) {
    return New(std::move(caCert), std::move(caKey), Options{});
  }
  ~CertIssuer();

  // The forged certificate for a target leaf, from the cache when present. The lock is
  // held for cache access only; signing runs outside it, and when two callers forge the
  // same key at once the first one stored wins and both get it.
  Result<TlsCertificatePtr> getBumpedCertificate(X509* target, certTrustStatus status, std::string_view serverName);

  // A small process-wide pool for signing and chain checks, so that I/O threads only
  // wait for it. Shared by all issuers, so that no issuer has to outlive its jobs.
  static boost::asio::any_io_executor SigningExecutor();

  const CertRef& caCert() const { return caCert_; }
  const CertRef& untrustedCaCert() const { return untrustedCaCert_; }
  const KeyRef& leafKey() const { return leafKey_; }
  std::size_t CacheSize() const;

 private:
  struct certCacheItem {
    TlsCertificatePtr cert;
    WallClock::time_point cacheExpiry;
  };
  using LruList = std::list<std::pair<std::string, certCacheItem>>;

  CertIssuer() = default;
  WallClock::time_point Now() const;
  Result<TlsCertificatePtr> forge(X509* target, certTrustStatus status, std::string_view serverName,
                                  const ASN1_TIME* notBefore, const ASN1_TIME* notAfter);

  CertRef caCert_;
  KeyRef caKey_;
  CertRef untrustedCaCert_;
  KeyRef untrustedCaKey_;
  KeyRef leafKey_;
  std::function<WallClock::time_point()> now_;
  std::size_t capacity_ = 1000;

  mutable std::mutex certMutex;
  LruList lru_;
  std::unordered_map<std::string, LruList::iterator> certs;
};

// Makes the per-process CA for untrusted targets: "not-trusted-" + the enrolled CA's
// common name, the enrolled CA's validity, CA with path length 0, SHA-512 with RSA.
Result<CertRef> MakeUntrustedCA(const X509* enrolledCa, EVP_PKEY* key);

}  // namespace wp::bump
