#pragma once
// Small OpenSSL helpers shared by certificate forging and target verification:
// owning handles, parsing, names, alternative names and IP address texts.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace wp::bump {

// Shared, reference-counted handles: forged certificates are handed to many tunnels.
using CertRef = std::shared_ptr<X509>;
using KeyRef = std::shared_ptr<EVP_PKEY>;

// Takes ownership of one reference.
CertRef AdoptCert(X509* cert);
KeyRef AdoptKey(EVP_PKEY* key);
// Adds a reference (the caller keeps its own).
CertRef ShareCert(X509* cert);
KeyRef ShareKey(EVP_PKEY* key);

// Outcome of the target verification; also part of the cache key.
enum class certTrustStatus : int {
  untrusted = 0,
  trusted = 1,
  certExceptionAllowed = 2,
};
// "untrusted", "trusted", "cert-exception-allowed", or "unknown-cert-trust-status-%d".
std::string to_string(certTrustStatus s);

// The text of the most recent OpenSSL error (and clears the queue); `fallback` when none.
std::string OpenSSLErrorText(std::string_view fallback);

Result<CertRef> ParseCertificateDER(std::string_view der);
Result<CertRef> ParseCertificatePEM(std::string_view pem);
// Every certificate of a PEM bundle, in order.
Result<std::vector<CertRef>> ParseCertificatesPEM(std::string_view pem);
Result<KeyRef> ParsePrivateKeyPEM(std::string_view pem);
std::string CertificateDER(const X509* cert);
std::string CertificatePEM(const X509* cert);

Result<KeyRef> GenerateRSAKey(int bits);
Result<KeyRef> GenerateECKey(std::string_view curve = "P-256");

// RFC 2253 text of a name.
std::string NameString(const X509_NAME* name);
// The last common name of a name, empty when there is none.
// The UTF-8 text of a name entry's value; empty when it does not convert.
std::string EntryText(const X509_NAME_ENTRY* e);
std::string CommonName(const X509_NAME* name);
// The serial number in decimal, "<nil>" when it has none.
std::string SerialDecimal(const X509* cert);
std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t);

struct SubjectAltNames {
  std::vector<std::string> dns;
  std::vector<std::string> emails;
  std::vector<boost::asio::ip::address> ips;
  std::vector<std::string> uris;
  bool empty() const { return dns.empty() && emails.empty() && ips.empty() && uris.empty(); }
};
SubjectAltNames GetSubjectAltNames(const X509* cert);

// An IPv4 or IPv6 literal (no brackets, no zone).
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);
// Equality where an IPv4 address equals its IPv4-mapped IPv6 form.
bool IPEqual(const boost::asio::ip::address& a, const boost::asio::ip::address& b);
// Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 for other IPv6.
std::string IPText(const boost::asio::ip::address& a);

// Whether `name` is already among the DNS names (case-insensitive, wildcards as plain
// text) or, as an IP literal, among the IP addresses.
bool certSANSContainExactMatch(const std::vector<std::string>& dnsNames,
                               const std::vector<boost::asio::ip::address>& ips, std::string_view name);

}  // namespace wp::bump
