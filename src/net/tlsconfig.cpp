/*
 * Builds the client SSL contexts and the per-connection settings for outgoing TLS. ClientContext
 * fixes the protocol floor, groups and options, then loads trust from the system store, from
 * certificates taken out of PEM text by ParsePemCertificates, or from both. Get picks among these
 * from the settings and reads the bundle file. PrepareClientSsl runs once per SSL object before
 * its handshake.
 */
#include "net/tlsconfig.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/settings.hpp"
#include "log/log.hpp"

namespace wp::tlsconfig {

namespace {

// Takes the earliest queued OpenSSL error and then clears the queue, so leftover entries cannot
// leak into a later message. With an empty queue, only the caller's text is returned.
std::string OpenSslErrorText(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Reads a whole file; the error text names the path as the OS reported it.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(Sprintf("open %s: %s", path, std::string(std::strerror(errno))));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New(Sprintf("read %s: %s", path, std::string(std::strerror(errno))));
  return ss.str();
}

}  // namespace

std::vector<X509Ptr> ParsePemCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  if (pem.empty()) return out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &BIO_free);
  if (!bio) return out;
  // Walk every PEM block so that a damaged or foreign block does not hide the rest.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates name, header and data for each block. Any return other than 1 stops
    // the walk, including the end of the text.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      // A certificate block whose DER does not decode is dropped silently. out takes ownership of
      // each X509 that does decode, and the three buffers are freed on every pass.
      if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text leaves a "no start line" error behind
  return out;
}

Result<ContextPtr> ClientContext(Trust trust, std::string_view pem, bool insecure) {
  ContextPtr ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Error::New(e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  // Each failed setting aborts the whole context, so no context below TLS 1.2 or without the group
  // list is returned.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return Error::New(OpenSslErrorText("cannot set the lowest TLS version"));
  if (SSL_CTX_set1_groups_list(native, kGroups) != 1)
    return Error::New(OpenSslErrorText("cannot set the key-exchange groups"));
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  if (trust == Trust::System || trust == Trust::SystemPlusPem) {
    if (SSL_CTX_set_default_verify_paths(native) != 1)
      return Error::New(OpenSslErrorText("cannot load the system trust store"));
  }
  if (trust == Trust::Pem || trust == Trust::SystemPlusPem) {
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    int added = 0;
    for (auto& cert : ParsePemCertificates(pem))
      if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    ERR_clear_error();
    // With a PEM source, zero accepted certificates is an error even when insecure is set, so a
    // broken bundle is reported.
    if (added == 0) return Error::New("failed to parse cert");
  }
  // Set last, after trust has loaded: insecure only changes whether the peer is checked.
  ctx->set_verify_mode(insecure ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

Result<ContextPtr> Get() {
  std::string bundle = config::GetString("tls.trust_anchors_file");
  bool append = config::GetBoolWithDefault("tls.append_to_system_trust_anchors", false);
  bool insecure = config::GetBoolWithDefault("tls.insecure", false);
  log::Debugf("TLS: insecure=%v bundle=%s", insecure, bundle);

  if (bundle.empty()) return ClientContext(Trust::System, {}, insecure);
  auto text = ReadFile(bundle);
  if (!text.ok()) {
    log::Errorf("Cannot open tls.trust_anchors_file: %s", text.err.message());
    // An unreadable bundle is logged and falls back to system trust instead of returning the read
    // error.
    return ClientContext(Trust::System, {}, insecure);
  }
  return ClientContext(append ? Trust::SystemPlusPem : Trust::Pem, text.value, insecure);
}

std::int64_t GetMaxConnsPerHost() {
  std::int64_t n = config::GetIntWithDefault("tls.max_conns_per_host", 64);
  log::NOVUTrace(5, "Max conns per host: %d", n);
  return n;
}

bool SkipsVerification(const ssl::context& ctx) {
  return SSL_CTX_get_verify_mode(const_cast<ssl::context&>(ctx).native_handle()) == SSL_VERIFY_NONE;
}

Error PrepareClientSsl(SSL* ssl, std::string_view host) {
  // For example, "[::1]" becomes "::1" so it parses as an address below. A lone "[" or "]" is left
  // as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error::New("tls: no server name to verify");
  std::string name(host);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  bool is_ip = !ec;
  // Server name indication carries host names only.
  if (!is_ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return Error::New(OpenSslErrorText("tls: cannot set the server name"));
  // With verification off, SNI is still sent but no name is registered to check.
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must cover a whole label, so "*.example.test" can match but "w*.example.test"
  // cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  if (ok != 1) return Error::New(OpenSslErrorText("tls: cannot set the name to verify"));
  return {};
}

}  // namespace wp::tlsconfig
