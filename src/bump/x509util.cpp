#include "bump/x509util.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "util/format.hpp"

namespace wp::bump {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string AsnStringUtf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return r;
}

}  // namespace

CertRef AdoptCert(X509* cert) { return CertRef(cert, [](X509* c) { X509_free(c); }); }
KeyRef AdoptKey(EVP_PKEY* key) { return KeyRef(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); }); }
CertRef ShareCert(X509* cert) {
  if (cert) X509_up_ref(cert);
  return AdoptCert(cert);
}
KeyRef ShareKey(EVP_PKEY* key) {
  if (key) EVP_PKEY_up_ref(key);
  return AdoptKey(key);
}

std::string to_string(certTrustStatus s) {
  switch (s) {
    case certTrustStatus::untrusted: return "untrusted";
    case certTrustStatus::trusted: return "trusted";
    case certTrustStatus::certExceptionAllowed: return "cert-exception-allowed";
  }
  return Sprintf("unknown-cert-trust-status-%d", static_cast<int>(s));
}

std::string OpenSSLErrorText(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = std::string(fallback);
  }
  ERR_clear_error();
  return text;
}

Result<CertRef> ParseCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return Error::New("x509: " + OpenSSLErrorText("malformed certificate"));
  return AdoptCert(c);
}

Result<std::vector<CertRef>> ParseCertificatesPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<CertRef> out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(AdoptCert(c));
  // The loop ends on "no start line" at the end of the bundle; that is not an error.
  ERR_clear_error();
  if (out.empty()) return Error::New("x509: no certificate in PEM data");
  return out;
}

Result<CertRef> ParseCertificatePEM(std::string_view pem) {
  auto all = ParseCertificatesPEM(pem);
  if (!all) return all.err;
  return all.value.front();
}

Result<KeyRef> ParsePrivateKeyPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  // The key's bytes stay out of the text: only OpenSSL's reason is reported.
  if (!k) return Error::New("failed to parse private key: " + OpenSSLErrorText("malformed key"));
  return AdoptKey(k);
}

std::string CertificateDER(const X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

std::string CertificatePEM(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<KeyRef> GenerateRSAKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) return Error::New(OpenSSLErrorText("RSA key generation failed"));
  return AdoptKey(k);
}

Result<KeyRef> GenerateECKey(std::string_view curve) {
  std::string c(curve);
  EVP_PKEY* k = EVP_EC_gen(c.c_str());
  if (!k) return Error::New(OpenSSLErrorText("EC key generation failed"));
  return AdoptKey(k);
}

std::string NameString(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string EntryText(const X509_NAME_ENTRY* e) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, X509_NAME_ENTRY_get_data(e));
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return r;
}

std::string CommonName(const X509_NAME* name) {
  std::string cn;
  int i = -1;
  while ((i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0) {
    cn = AsnStringUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  }
  return cn;
}

std::string SerialDecimal(const X509* cert) {
  const ASN1_INTEGER* s = X509_get0_serialNumber(cert);
  if (!s) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(s, nullptr);
  if (!bn) return "<nil>";
  char* dec = BN_bn2dec(bn);
  std::string out = dec ? dec : "<nil>";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

SubjectAltNames GetSubjectAltNames(const X509* cert) {
  SubjectAltNames out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!gens) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    auto text = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    };
    switch (g->type) {
      case GEN_DNS: out.dns.push_back(text(g->d.dNSName)); break;
      case GEN_EMAIL: out.emails.push_back(text(g->d.rfc822Name)); break;
      case GEN_URI: out.uris.push_back(text(g->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = g->d.iPAddress;
        const unsigned char* p = ASN1_STRING_get0_data(ip);
        if (ASN1_STRING_length(ip) == 4) {
          boost::asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), p, 4);
          out.ips.emplace_back(boost::asio::ip::address_v4(b));
        } else if (ASN1_STRING_length(ip) == 16) {
          boost::asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), p, 16);
          out.ips.emplace_back(boost::asio::ip::address_v6(b));
        }
        break;
      }
      default: break;
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

namespace {
boost::asio::ip::address Unmap(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}
}  // namespace

bool IPEqual(const boost::asio::ip::address& a, const boost::asio::ip::address& b) { return Unmap(a) == Unmap(b); }

std::string IPText(const boost::asio::ip::address& a) { return Unmap(a).to_string(); }

bool certSANSContainExactMatch(const std::vector<std::string>& dnsNames,
                               const std::vector<boost::asio::ip::address>& ips, std::string_view name) {
  if (auto ip = ParseIP(name)) {
    for (const auto& a : ips) {
      if (IPEqual(a, *ip)) return true;
    }
  }
  // DNS names are IA5 (ASCII) texts, so ASCII folding is the whole of case folding here.
  auto fold_equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
      if (x != y) return false;
    }
    return true;
  };
  for (const auto& d : dnsNames) {
    if (fold_equal(d, name)) return true;
  }
  return false;
}

}  // namespace wp::bump
