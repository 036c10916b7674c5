#pragma once
// Test PKI made on the fly with OpenSSL: a CA, leaf certificates signed by it, PEM
// texts and a server TLS context. EC P-256 keys by default (fast to make); RSA on
// request.
//
//   auto ca = wp::testing::MakeCA();
//   auto leaf = wp::testing::MakeLeaf(ca);            // localhost, 127.0.0.1, ::1
//   auto srv_ctx = wp::testing::ServerContext(leaf);
//   client trusts ca.CertPem()
#include <boost/asio/ssl/context.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace wp::testing {

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string CertPem() const;
  std::string KeyPem() const;  // PKCS #8
};

enum class KeyType { EcP256, Rsa2048 };

struct CertOptions {
  std::string common_name = "localhost";
  std::string organization;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  // Validity relative to now.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{30 * 24 * 3600};
  long serial = 0;  // 0: a random one
  KeyType key_type = KeyType::EcP256;
  std::vector<std::string> crl_urls;  // CRL distribution points
  bool server_auth = true;            // extended key usage of a leaf
  bool client_auth = false;
};

// Issued by `issuer`, or self-signed when it is null. Aborts the test on OpenSSL errors.
TestCert MakeCert(const CertOptions& opts, const TestCert* issuer = nullptr);
TestCert MakeCA(const std::string& common_name = "Test Root CA");
// A server certificate for localhost, 127.0.0.1 and ::1 unless other names are given.
TestCert MakeLeaf(const TestCert& ca, const std::string& common_name = "localhost",
                  std::vector<std::string> dns_names = {"localhost"},
                  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"});

std::shared_ptr<EVP_PKEY> MakeKey(KeyType type = KeyType::EcP256);
std::string CertToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);

// A TLS server context (TLS 1.2 or later) presenting `leaf` followed by `chain`.
std::shared_ptr<boost::asio::ssl::context> ServerContext(const TestCert& leaf,
                                                         const std::vector<TestCert>& chain = {});

}  // namespace wp::testing
