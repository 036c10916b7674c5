#pragma once
// Certificates of the development backend: its API CA and HTTPS server certificate, and
// the issuing CA that signs the web proxy's certificate requests.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace devbackend {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Issuer {
  CertPtr cert;
  KeyPtr key;
};

KeyPtr MakeRsaKey(int bits = 2048);
// Self-signed CA certificate (basic constraints CA, key cert sign, CRL sign).
Issuer MakeCA(const std::string& common_name);
// Server certificate for localhost, 127.0.0.1 and ::1.
Issuer MakeServerCert(const Issuer& ca);
// Signs a PEM certificate request as a CA certificate that may sign the web proxy's forged
// certificates. Throws std::runtime_error with a readable reason.
CertPtr SignRequest(const Issuer& ca, const std::string& csr_pem, long serial, int days,
                    std::string* subject_out);
// DER certificate revocation list over the given serial numbers.
std::vector<unsigned char> MakeCrl(const Issuer& ca, const std::set<long>& revoked);

// Loads a CA from two PEM files, or makes one and writes them (the key with mode 0600).
Issuer LoadOrMakeCA(const std::string& cert_path, const std::string& key_path, const std::string& common_name);

std::string CertPem(X509* c);
std::string KeyPem(EVP_PKEY* k);
std::vector<unsigned char> CertDer(X509* c);
std::string SubjectText(X509* c);

}  // namespace devbackend
