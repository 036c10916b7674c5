#pragma once
// TLS client settings: the one place where client-side OpenSSL contexts are built, so
// every outgoing TLS connection (HTTPS client, WebSocket dialer, certificate checks)
// gets the same protocol floor, groups and trust rules.
//
//   auto ctx = wp::tlsconfig::Get();                       // settings-driven
//   auto ctx = wp::tlsconfig::ClientContext(Trust::Pem, ca_pem, insecure);
//   ... asio::ssl::stream<AnyStream> s(std::move(tcp), *ctx.value);
//   if (auto err = wp::tlsconfig::PrepareClientSsl(s.native_handle(), host)) ...
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace wp::tlsconfig {

namespace ssl = boost::asio::ssl;
using ContextPtr = std::shared_ptr<ssl::context>;

// Key-exchange groups offered, most preferred first.
inline constexpr const char* kGroups = "P-521:X25519:P-384:P-256";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, in order; other PEM blocks are skipped.
std::vector<X509Ptr> ParsePemCertificates(std::string_view pem);

enum class Trust {
  System,          // the operating system's trust store
  Pem,             // exactly the certificates of the given PEM text
  SystemPlusPem,   // both
};

// A client context: TLS 1.2 or later, the groups above, the stack's own cipher suites.
// With insecure set the server certificate is not verified at all (the trust source is
// still loaded, so errors in it are reported). Errors: "failed to parse cert" when a
// PEM source holds no certificate; the store's error when the system store fails.
Result<ContextPtr> ClientContext(Trust trust, std::string_view pem = {}, bool insecure = false);

// The context of the settings: tls.trust_anchors_file, tls.append_to_system_trust_anchors,
// tls.insecure.
Result<ContextPtr> Get();

// tls.max_conns_per_host, default 64.
std::int64_t GetMaxConnsPerHost();

// Per-connection set-up before the handshake: server name indication (not for IP
// literals) and, unless the context verifies nothing, the check that the certificate
// names `host` (DNS name or IP address; brackets of an IPv6 literal are accepted).
Error PrepareClientSsl(SSL* ssl, std::string_view host);

// True when the context was built to skip verification.
bool SkipsVerification(const ssl::context& ctx);

}  // namespace wp::tlsconfig
