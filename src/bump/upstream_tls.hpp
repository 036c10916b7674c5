#pragma once
// The target side of an intercepted tunnel: TLS client handshake over the dialed
// connection, verification of the target's certificate against the trust store and
// the operator's exception lists, and the forged certificate that matches the outcome.
#include <openssl/ssl.h>


#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bump/certcache.hpp"
#include "bump/x509util.hpp"
#include "config/glob.hpp"
#include "net/runtime.hpp"
#include "net/ssl_stream.hpp"
#include "net/stream.hpp"
#include "util/error.hpp"

namespace wp::bump {

// Root certificates for target verification. System() is the operating system's
// store, loaded once; tests build their own.
class TrustStore {
 public:
  TrustStore();
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  static std::shared_ptr<const TrustStore> System();

  void Add(X509* root);
  Error AddPEM(std::string_view pem);
  X509_STORE* get() const { return store_; }

 private:
  X509_STORE* store_;
};

// One attribute of a subject pattern: dotted object identifier and glob of its value.
struct SubjectAttrPattern {
  std::string oid;
  std::string value;
  config::Glob glob;
};
using CertSubjectPattern = std::vector<SubjectAttrPattern>;

// "O=Example Corp/CN=*.example.com"; a backslash before "/" keeps the slash in the value.
Result<CertSubjectPattern> parseCertSubjectPattern(std::string_view text);
// Every subject attribute of a type named by the pattern must match; at least one must.
bool matchCertSubject(const CertSubjectPattern& pattern, const X509_NAME* subject);
// The legacy rule: the subject's common name as a host name (wildcards per label).
bool verifyCertSubjectCN(std::string_view serverName, const X509_NAME* subject);
bool wildcardMatch(std::string_view pattern, std::string_view label);
// RFC 3492 for every label that is not ASCII ("xn--" + Punycode); no other mapping.
Result<std::string> PunycodeToASCII(std::string_view name);

// The operator's exceptions, compiled once when the engine is built.
struct CertExceptions {
  std::vector<config::Glob> domains;
  std::vector<CertSubjectPattern> subjects;

  // Errors: "failed to parse TLSInsecureVerifyDomains: %w",
  // "failed to parse TLSInsecureVerifyCertSubjects: %w".
  static Result<CertExceptions> Parse(const std::vector<std::string>& domainPatterns,
                                      const std::vector<std::string>& subjectPatterns);
};

// The verification decision for a target leaf with its intermediates: chain to the
// trust store for TLS server use, then the exceptions.
certTrustStatus VerifyTargetCertificate(X509* leaf, const std::vector<CertRef>& intermediates,
                                        std::string_view serverName, const TrustStore& trust,
                                        const CertExceptions& exceptions);

// TLS settings helpers (also usable for the browser side).
// Cipher suite numbers to OpenSSL's TLS 1.2 cipher list; TLS 1.3 suites are left at
// their defaults. Fails when no number names a known suite.
Error ApplyCipherSuites(SSL_CTX* ctx, const std::vector<std::uint16_t>& suites);
// "1.0", "1.1", "1.2", "1.3"; anything else is TLS 1.2.
int ParseClientMinVersion(std::string_view text);

// Engine-wide inputs of the target side; read-only after construction.
struct UpstreamVerifier {
  std::shared_ptr<CertIssuer> issuer;
  std::shared_ptr<const TrustStore> trust;  // null: the system store
  std::shared_ptr<const CertExceptions> exceptions;  // null: none
};

// A TLS client stream to a target.
class TlsClientStream {
 public:
  TlsClientStream(SSL_CTX* ctx, net::AnyStream s) : stream_(std::move(s), ctx) {}
  net::SslStream& stream() { return stream_; }
  net::AnyStream& next_layer() { return stream_.next_layer(); }
  // Closes the transport underneath; idempotent.
  void Close() { stream_.next_layer().Close(); }

 private:
  net::SslStream stream_;
};

struct UpstreamTls {
  std::unique_ptr<TlsClientStream> tlsDst;
  TlsCertificatePtr bumpedCert;
  certTrustStatus status = certTrustStatus::untrusted;
};

// The tunnel's certificate step, run when the browser's hello has arrived:
// logs "conn %d: client SNI '%s' target '%s'", opens TLS to the target on `dst`
// (SNI = serverName when not empty) with the deadline, verifies and forges.
// On failure `dst` is closed and the error is "failed to open target TLS connection: %w".
// The name verified and forged for is serverName, else host.
net::awaitable<Result<UpstreamTls>> getCertificate(const UpstreamVerifier& v, std::int64_t connID,
                                                   net::AnyStream dst, std::string serverName,
                                                   std::string host, net::Clock::time_point deadline);

}  // namespace wp::bump
