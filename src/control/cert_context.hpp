#pragma once
// Enrolment state of the proxy's own certificate: the check of the certificate on disk
// against the backend's CA list and CRLs, the key and signing request made when it is
// not good, the hand-over of that request to exactly one server connection, and the
// writing of the issued certificate and key that releases every waiter.
#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/runtime.hpp"
#include "util/dn.hpp"
#include "util/error.hpp"

namespace wp::https {
class Client;
}

namespace wp::control {

using X509Ptr = std::shared_ptr<X509>;
X509Ptr AdoptX509(X509* x);
using CrlPtr = std::shared_ptr<X509_CRL>;

// One element of the backend's CA list.
struct ApiCA {
  std::string ID, GroupID, Type;
  std::int64_t Size = 0;
  std::string PublicKey, Comment, PublicKeyString, X509Certificate;
};

class CertContext {
 public:
  CertContext(std::string cert_file, std::string key_file);
  CertContext(const CertContext&) = delete;
  CertContext& operator=(const CertContext&) = delete;

  const std::string CertFileName;
  const std::string KeyFileName;

  // A new 2048-bit RSA key and PKCS #10 request for `subject` (null: no subject).
  // Called before any connection exists.
  Error RequestCertificate(const dn::Name* subject, const std::vector<std::string>& alt_names);

  // The request for the first caller; later callers get "" once the files are written.
  // The blocking form is for plain threads; coroutines use AsyncGetCSR.
  std::string GetCSR();
  net::awaitable<std::string> AsyncGetCSR();

  // Writes both files once per run (key 0600, certificate 0644) and releases waiters.
  // The CA text is not kept.
  void WriteCertificate(std::string_view certificate, std::string_view ca);

  // Returns at once without a prepared request; otherwise when both files are written.
  void Wait();
  net::awaitable<void> AsyncWait();

  // Why the certificate on disk is not good, or no error. The blocking form runs the
  // check on the global runtime and must not be called from one of its threads.
  Error CheckCertificateValidity(const std::string& ca_list_url, const std::string& trust_anchors,
                                 const std::string& expected_name);
  net::awaitable<Error> AsyncCheckCertificateValidity(std::string ca_list_url, std::string trust_anchors,
                                                      std::string expected_name);

  // Introspection for the owner of the enrolment.
  std::string csr() const;
  bool certCreated() const;

 private:
  mutable std::mutex m_;
  bool certCreated_ = false;
  bool certRequested_ = false;
  std::condition_variable certCond_;
  net::AsyncEvent written_;
  std::string csr_;
  std::string key_;
};

// First PEM block as an X.509 certificate; "not in pem format" when the block is missing
// or of another type.
Result<X509Ptr> ParseX509PEMCertificate(std::string_view pem);

// Steps of the validity check, exposed for the tests.
net::awaitable<Result<std::map<std::string, X509Ptr>>> fetchCAs(https::Client& client, std::string url);
Result<X509Ptr> findIssuer(X509* cert, const std::map<std::string, X509Ptr>& cas, std::string* id = nullptr);
net::awaitable<Result<CrlPtr>> fetchCRL(https::Client& client, std::string url);
Error checkCRL(X509_CRL* crl, X509* issuer, const ASN1_INTEGER* serial);
bool isSelfSigned(X509* cert);
// Decodes a JSON array of CA records (an empty body or null is an empty list).
Result<std::vector<ApiCA>> DecodeApiCAs(std::string_view body);

}  // namespace wp::control
