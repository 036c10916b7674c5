/*
 * Generates a key and certificate signing request, hands the request out once, stores the
 * certificate issued for it, and checks a stored certificate against the issuing service.
 * RequestCertificate fills csr_ and key_. The first GetCSR or AsyncGetCSR caller receives the
 * request, and every later caller waits until WriteCertificate has written the certificate and key
 * files. The mutex m_ guards this state, certCond_ wakes blocked threads and written_ wakes
 * coroutines. Validation reads the certificate file, checks its subject unit, dates and issuer,
 * then fetches the CA list and a revocation list over HTTPS and looks up the certificate's serial
 * number.
 */
#include "control/cert_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/settings.hpp"
#include "control/keys.hpp"
#include "log/log.hpp"
#include "net/https_client.hpp"
#include "net/tlsconfig.hpp"
#include "util/format.hpp"

namespace wp::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Deleter for buffers that OpenSSL allocated for the caller.
struct OsslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Applied to each CA list and revocation list request.
constexpr auto kCheckTimeout = std::chrono::seconds(10);

std::string OpenSSLErrorText(std::string_view what) { return OpenSSLError(what); }

// Falls back to the standard reason phrase when the server sent none, so 404 with no reason prints
// "404 Not Found".
std::string StatusText(const https::Response& r) {
  std::string reason = r.reason;
  if (reason.empty()) reason = std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(r.status)));
  return Sprintf("%d %s", r.status, reason);
}

// DER form of a name, compared byte for byte to match issuers with subjects; empty when encoding
// fails.
std::string NameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The rule a parent must meet to sign certificates or CRLs: a CA by its basic
// constraints (version 1 roots excepted) and, when key usage is present, the bit asked for.
bool MaySign(X509* parent, std::uint32_t usage_bit) {
  std::uint32_t flags = X509_get_extension_flags(parent);
  bool has_bc = flags & EXFLAG_BCONS;
  bool is_ca = flags & EXFLAG_CA;
  // A version 3 certificate must carry basic constraints; only older versions may omit them.
  if (X509_get_version(parent) == X509_VERSION_3 && !has_bc) return false;
  if (has_bc && !is_ca) return false;
  std::uint32_t ku = X509_get_key_usage(parent);
  // X509_get_key_usage returns UINT32_MAX when the extension is absent, which allows every use; a
  // CA whose key usage lists only digital signature is refused for certificate signing.
  if (ku != UINT32_MAX && !(ku & usage_bit)) return false;
  return true;
}

// Distribution point URLs of the certificate, in order.
std::vector<std::string> CrlDistributionPoints(X509* cert) {
  std::vector<std::string> out;
  auto* dps = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  if (!dps) return out;
  for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    // Only distribution points given as full names count; relative names are skipped.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      // Only URI entries are collected; other kinds of general name in the same point are skipped.
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
  }
  // Frees the decoded extension and everything it owns.
  sk_DIST_POINT_pop_free(dps, DIST_POINT_free);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New(Sprintf("read %s: %s", path, std::strerror(errno)));
  return ss.str();
}

// Opens for writing with the given permission, also when the file existed before with
// looser ones.
int OpenForWrite(const std::string& path, mode_t mode, std::string* why) {
  // O_TRUNC removes earlier content, so a shorter new file leaves no old tail.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = Sprintf("open %s: %s", path, std::strerror(errno));
    return -1;
  }
  // The mode passed to open applies only when open creates the file and is reduced by the umask,
  // so fchmod sets it every time.
  if (::fchmod(fd, mode) != 0) {
    *why = Sprintf("chmod %s: %s", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view data, const std::string& path, std::string* why) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted writes are retried, and a short write continues with the rest of the data.
      if (errno == EINTR) continue;
      *why = Sprintf("write %s: %s", path, std::strerror(errno));
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int NidOfAttribute(std::string_view field) {
  if (field == "C") return NID_countryName;
  if (field == "ST") return NID_stateOrProvinceName;
  if (field == "L") return NID_localityName;
  if (field == "street") return NID_streetAddress;
  if (field == "postalCode") return NID_postalCode;
  if (field == "O") return NID_organizationName;
  if (field == "OU") return NID_organizationalUnitName;
  if (field == "CN") return NID_commonName;
  // Every other field, "serialNumber" among them, maps to the serial number attribute.
  return NID_serialNumber;
}

// Subject of the request from the structured fields, one set per attribute type.
Error BuildSubject(X509_NAME* name, const dn::Name& subject) {
  auto add = [&](std::string_view field, const std::vector<std::string>& values) -> Error {
    int nid = NidOfAttribute(field);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto& v = values[i];
      // The last argument 0 starts a new set for an attribute's first value and -1 adds later
      // values to that same set, so two organizational units form one multi-valued entry.
      if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                     static_cast<int>(v.size()), -1, i == 0 ? 0 : -1) != 1)
        return Error::New(OpenSSLErrorText("cannot build certificate subject"));
    }
    return {};
  };
  // An empty common name or serial number adds no attribute.
  auto single = [](const std::string& s) { return s.empty() ? std::vector<std::string>{} : std::vector{s}; };
  for (auto [field, values] : std::initializer_list<std::pair<std::string_view, std::vector<std::string>>>{
           {"C", subject.Country},
           {"ST", subject.Province},
           {"L", subject.Locality},
           {"street", subject.StreetAddress},
           {"postalCode", subject.PostalCode},
           {"O", subject.Organization},
           {"OU", subject.OrganizationalUnit},
           {"CN", single(subject.CommonName)},
           {"serialNumber", single(subject.SerialNumber)},
       }) {
    if (auto err = add(field, values)) return err;
  }
  return {};
}

// Adds no extension when there are no names.
Error AddSubjectAltNames(X509_REQ* req, const std::vector<std::string>& alt_names) {
  if (alt_names.empty()) return {};
  std::vector<std::string> ips, dns;
  for (const auto& n : alt_names) {
    boost::system::error_code ec;
    // A name that parses as an IP address and has no "%" zone suffix becomes an IP entry; anything
    // else, such as a host name or "fe80::1%eth0", becomes a DNS entry.
    boost::asio::ip::make_address(n, ec);
    (!ec && n.find('%') == std::string::npos ? ips : dns).push_back(n);
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto fail = [&](std::string_view what) {
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return Error::New(OpenSSLErrorText(what));
  };
  // DNS names first, then IP addresses, each group in the given order.
  for (const auto& d : dns) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // On failure both new objects are freed here, and fail frees the names already pushed.
    if (!gn || !s || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(s);
      return fail("cannot encode DNS name");
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, gn);
  }
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* os = a2i_IPADDRESS(ip.c_str());
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!os || !gn) {
      ASN1_OCTET_STRING_free(os);
      GENERAL_NAME_free(gn);
      return fail("cannot encode IP address");
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
    sk_GENERAL_NAME_push(names, gn);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The extension holds its own encoded copy of the names, so the list is freed right after.
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  bool ok = ext && sk_X509_EXTENSION_push(exts, ext) > 0 && X509_REQ_add_extensions(req, exts) == 1;
  // If the push failed, the stack does not own the extension, so it is freed on its own; otherwise
  // pop_free below frees it with the stack.
  if (!ok && ext && sk_X509_EXTENSION_num(exts) == 0) X509_EXTENSION_free(ext);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return Error::New(OpenSSLErrorText("cannot add subject alternative names"));
  return {};
}

std::string JoinUrlPath(const std::string& base, std::string_view first, std::string_view second) {
  auto parsed = boost::urls::parse_uri_reference(base);
  // An unparsable base is returned unchanged.
  if (!parsed) return base;
  boost::urls::url u = *parsed;
  std::string path = u.path();
  for (auto e : {first, second}) {
    if (path.empty() || path.back() != '/') path += '/';
    path += e;
  }
  u.set_path(path);
  return std::string(u.buffer());
}

}  // namespace

// Takes ownership; the pointer frees the certificate with X509_free.
X509Ptr AdoptX509(X509* x) { return X509Ptr(x, X509_free); }

// Reads only the first PEM block. Its label must be CERTIFICATE and its DER must be used up
// exactly, so trailing bytes count as malformed.
Result<X509Ptr> ParseX509PEMCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Empties the OpenSSL error queue left by the failed read.
    ERR_clear_error();
    return Error::New("not in pem format");
  }
  std::unique_ptr<char, OsslFree> guard_name(name), guard_header(header);
  std::unique_ptr<unsigned char, OsslFree> guard_data(data);
  if (std::strcmp(name, "CERTIFICATE") != 0) return Error::New("not in pem format");
  const unsigned char* p = data;
  X509* x = d2i_X509(nullptr, &p, len);
  if (!x || p != data + len) {
    X509_free(x);
    return Error::New(OpenSSLErrorText("x509: malformed certificate"));
  }
  return AdoptX509(x);
}

// Self-signed means the issuer equals the subject in DER form and the certificate's own public key
// verifies its signature; errors queued by the verify attempt are cleared either way.
bool isSelfSigned(X509* cert) {
  if (NameDer(X509_get_subject_name(cert)) != NameDer(X509_get_issuer_name(cert))) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  bool ok = pub && X509_verify(cert, pub) == 1;
  ERR_clear_error();
  return ok;
}

// An empty body or JSON null gives an empty list; a null element yields a record with default
// fields.
Result<std::vector<ApiCA>> DecodeApiCAs(std::string_view body) {
  std::vector<ApiCA> out;
  if (body.empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error::New(ec.message());
  if (v.is_null()) return out;
  if (!v.is_array()) return Error::New(Sprintf("json: cannot unmarshal %s into a list of CA records", json::to_string(v.kind())));
  for (const auto& el : v.as_array()) {
    ApiCA ca;
    if (el.is_null()) {
      out.push_back(ca);
      continue;
    }
    if (!el.is_object()) return Error::New("json: cannot unmarshal a non-object into a CA record");
    for (const auto& [k, val] : el.as_object()) {
      std::string* field = nullptr;
      std::string_view key(k.data(), k.size());
      // Keys match without regard to letter case and unknown keys are ignored:
      // {"ID":"a","SIZE":3,"x":1} gives ID "a" and Size 3.
      if (boost::iequals(key, "size")) {
        if (val.is_null()) continue;
        if (!val.is_int64() && !val.is_uint64())
          return Error::New("json: cannot unmarshal a non-integer into field size of a CA record");
        // An unsigned size above the largest int64 is refused, so the conversion below cannot
        // wrap.
        if (val.is_uint64() && val.as_uint64() > std::uint64_t(INT64_MAX))
          return Error::New("json: size of a CA record out of range");
        ca.Size = val.is_int64() ? val.as_int64() : static_cast<std::int64_t>(val.as_uint64());
        continue;
      }
      if (boost::iequals(key, "id")) field = &ca.ID;
      else if (boost::iequals(key, "group_id")) field = &ca.GroupID;
      else if (boost::iequals(key, "type")) field = &ca.Type;
      else if (boost::iequals(key, "public_key")) field = &ca.PublicKey;
      else if (boost::iequals(key, "comment")) field = &ca.Comment;
      else if (boost::iequals(key, "public_key_string")) field = &ca.PublicKeyString;
      else if (boost::iequals(key, "x509_certificate")) field = &ca.X509Certificate;
      // A null value leaves the field at its default; any other non-string value fails the whole
      // list.
      if (!field || val.is_null()) continue;
      if (!val.is_string())
        return Error::New(Sprintf("json: cannot unmarshal a non-string into field %s of a CA record", key));
      *field = std::string(val.as_string());
    }
    out.push_back(std::move(ca));
  }
  return out;
}

// Fetches the CA list and decodes each record's base64 DER certificate; one bad record fails the
// whole result.
net::awaitable<Result<std::map<std::string, X509Ptr>>> fetchCAs(https::Client& client, std::string url) {
  https::CallOptions opts;
  opts.timeout = kCheckTimeout;
  auto r = co_await client.Get(url, {}, opts);
  if (!r.ok()) co_return Errorf("failed to get ca certs: %w", r.err);
  if (r.value.status != 200) co_return Error::New(Sprintf("failed to get ca cert: %s", StatusText(r.value)));
  auto list = DecodeApiCAs(r.value.body);
  if (!list.ok()) co_return Errorf("failed to decode ca certs: %w", list.err);
  std::map<std::string, X509Ptr> out;
  for (const auto& ca : list.value) {
    auto der = Base64Decode(ca.X509Certificate);
    if (!der.ok()) co_return Errorf("failed to decode ca certs: %w", der.err);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.value.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.value.size()));
    if (!x || p != reinterpret_cast<const unsigned char*>(der.value.data()) + der.value.size()) {
      X509_free(x);
      co_return Error::New(Sprintf("failed to decode ca certs: %s", OpenSSLErrorText("x509: malformed certificate")));
    }
    // Keyed by record ID, so a repeated ID keeps its last certificate.
    out[ca.ID] = AdoptX509(x);
  }
  co_return out;
}

// Tries the CAs in ID order and returns the first whose subject matches the certificate's issuer,
// that may sign certificates, and whose key verifies the signature; its ID goes to id when id is
// given.
Result<X509Ptr> findIssuer(X509* cert, const std::map<std::string, X509Ptr>& cas, std::string* id) {
  std::string issuer = NameDer(X509_get_issuer_name(cert));
  for (const auto& [ca_id, ca] : cas) {
    if (NameDer(X509_get_subject_name(ca.get())) != issuer) continue;
    if (!MaySign(ca.get(), KU_KEY_CERT_SIGN)) continue;
    EVP_PKEY* pub = X509_get0_pubkey(ca.get());
    bool ok = pub && X509_verify(cert, pub) == 1;
    ERR_clear_error();
    if (!ok) continue;
    if (id) *id = ca_id;
    return ca;
  }
  return Error::New("no issuer found");
}

// The body must be a DER revocation list with no trailing bytes.
net::awaitable<Result<CrlPtr>> fetchCRL(https::Client& client, std::string url) {
  https::CallOptions opts;
  opts.timeout = kCheckTimeout;
  auto r = co_await client.Get(url, {}, opts);
  if (!r.ok()) co_return Errorf("failed to fetch CRL: %w", r.err);
  if (r.value.status != 200) co_return Error::New(Sprintf("failed to fetch CRL: %s", StatusText(r.value)));
  const auto& body = r.value.body;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size()));
  if (!crl || p != reinterpret_cast<const unsigned char*>(body.data()) + body.size()) {
    X509_CRL_free(crl);
    co_return Error::New(Sprintf("failed to decode CRL: %s", OpenSSLErrorText("x509: malformed crl")));
  }
  co_return CrlPtr(crl, X509_CRL_free);
}

// The issuer must be allowed to sign revocation lists, and its key must verify the list, before
// the serial is looked up; a listed serial means revoked.
Error checkCRL(X509_CRL* crl, X509* issuer, const ASN1_INTEGER* serial) {
  if (!MaySign(issuer, KU_CRL_SIGN))
    return Error::New("failed to check CRL: x509: invalid signature: parent certificate cannot sign this kind of certificate");
  EVP_PKEY* pub = X509_get0_pubkey(issuer);
  if (!pub || X509_CRL_verify(crl, pub) != 1)
    return Error::New(Sprintf("failed to check CRL: %s", OpenSSLErrorText("crypto: verification error")));
  X509_REVOKED* rev = nullptr;
  if (X509_CRL_get0_by_serial(crl, &rev, serial) == 1) return Error::New("certificate has been revoked");
  return {};
}

CertContext::CertContext(std::string cert_file, std::string key_file)
    : CertFileName(std::move(cert_file)), KeyFileName(std::move(key_file)) {}

// Generates a 2048-bit RSA key, builds a request with the given subject and alternative names, and
// signs it with the digest matching the key. The PEM request and PKCS#8 key are stored together,
// and only when every step succeeded.
Error CertContext::RequestCertificate(const dn::Name* subject, const std::vector<std::string>& alt_names) {
  if (!subject) return Error::New("invalid certificate subject name");
  auto key = GenerateRsaKey(2048, "", "", "");
  if (!key.ok()) return key.err;
  auto key_pem = MarshalPKCS8PrivateKey(key.value);
  if (!key_pem.ok()) return key_pem.err;
  auto alg = GetX509SignatureAlgorithm(key.value);
  if (!alg.ok()) return alg.err;

  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return Error::New(OpenSSLErrorText("cannot create certificate signing request"));
  if (auto err = BuildSubject(X509_REQ_get_subject_name(req.get()), *subject)) return err;
  if (auto err = AddSubjectAltNames(req.get(), alt_names)) return err;
  if (X509_REQ_set_pubkey(req.get(), key.value.Key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.value.Key.get(), DigestOf(alg.value)) <= 0)
    return Error::New(OpenSSLErrorText("cannot sign certificate signing request"));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    ERR_clear_error();
    return Error::New("Failed to PEM encode certificate signing request data");
  }
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  // The lock is taken only here, so slow key generation does not hold up GetCSR callers.
  std::lock_guard lock(m_);
  csr_.assign(mem->data, mem->length);
  key_ = std::move(key_pem.value);
  return {};
}

// The first caller after a request exists receives it and marks it as handed out. Later callers
// block until the certificate is written and then get an empty string; with no request, every
// caller gets an empty string at once.
std::string CertContext::GetCSR() {
  std::unique_lock lock(m_);
  if (certRequested_) {
    certCond_.wait(lock, [&] { return certCreated_; });
    return {};
  }
  if (!csr_.empty()) {
    certRequested_ = true;
    return csr_;
  }
  return {};
}

// Follows the same hand-out rule as GetCSR, but later callers suspend on written_ instead of
// blocking a thread.
net::awaitable<std::string> CertContext::AsyncGetCSR() {
  {
    // The lock's scope ends before the co_await, so the mutex is never held while the coroutine is
    // suspended.
    std::lock_guard lock(m_);
    if (!certRequested_) {
      if (csr_.empty()) co_return std::string();
      certRequested_ = true;
      co_return csr_;
    }
  }
  co_await written_.Wait();
  co_return std::string();
}

// Writes the certificate with mode 0644 and the key with mode 0600, only once; later calls just
// log and return.
void CertContext::WriteCertificate(std::string_view certificate, std::string_view /*ca*/) {
  std::unique_lock lock(m_);
  // Runs on every exit, the early return included, waking blocked threads and, once a certificate
  // exists, coroutine waiters too.
  struct Release {
    CertContext* self;
    ~Release() {
      self->certCond_.notify_all();
      if (self->certCreated_) self->written_.Set();
    }
  } release{this};
  if (certCreated_) {
    log::NOVUTrace(5, "Certificate already created");
    return;
  }
  std::string why;
  int cert_fd = OpenForWrite(CertFileName, 0644, &why);
  if (cert_fd < 0) log::Fatalf("Failed to create certificate file '%s': %v", CertFileName, why);
  if (!WriteAll(cert_fd, certificate, CertFileName, &why))
    log::Fatalf("Failed to write certificate to file '%s': %v", CertFileName, why);
  int key_fd = OpenForWrite(KeyFileName, 0600, &why);
  if (key_fd < 0) log::Fatalf("Failed to create private key file '%s': %v", KeyFileName, why);
  if (!WriteAll(key_fd, key_, KeyFileName, &why))
    log::Fatalf("Failed to write private key to file '%s': %v", KeyFileName, why);
  // Set only after both writes succeeded, so waiters are released only once both files are
  // complete.
  certCreated_ = true;
  ::close(cert_fd);
  ::close(key_fd);
}

// Returns at once when no request exists; otherwise blocks until the certificate is written.
void CertContext::Wait() {
  std::unique_lock lock(m_);
  if (csr_.empty()) return;
  certCond_.wait(lock, [&] { return certCreated_; });
}

// Returns at once when there is no request or the certificate is already written; otherwise
// suspends until WriteCertificate signals.
net::awaitable<void> CertContext::AsyncWait() {
  {
    std::lock_guard lock(m_);
    if (csr_.empty() || certCreated_) co_return;
  }
  co_await written_.Wait();
}

std::string CertContext::csr() const {
  std::lock_guard lock(m_);
  return csr_;
}

bool CertContext::certCreated() const {
  std::lock_guard lock(m_);
  return certCreated_;
}

// Runs the coroutine on the global runtime and blocks the calling thread on its future; an
// exception from the check becomes an error.
Error CertContext::CheckCertificateValidity(const std::string& ca_list_url, const std::string& trust_anchors,
                                            const std::string& expected_name) {
  auto& rt = net::Runtime::Global();
  auto fut = asio::co_spawn(rt.executor(), AsyncCheckCertificateValidity(ca_list_url, trust_anchors, expected_name),
                            asio::use_future);
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Checks in this order and stops at the first failure: readable PEM file, subject unit, validity
// dates, not self-signed, usable trust anchors, CA list fetched, issuer found, revocation list
// obtained, serial not revoked.
net::awaitable<Error> CertContext::AsyncCheckCertificateValidity(std::string ca_list_url, std::string trust_anchors,
                                                                 std::string expected_name) {
  log::Debugf("Validating %s", CertFileName);
  auto text = ReadFile(CertFileName);
  if (!text.ok()) co_return text.err;
  auto parsed = ParseX509PEMCertificate(text.value);
  if (!parsed.ok()) co_return parsed.err;
  X509* cert = parsed.value.get();

  // First organisational unit of the subject.
  X509_NAME* subject = X509_get_subject_name(cert);
  // Only the first organizational unit is compared.
  int idx = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (idx < 0) co_return Error::New("cannot validate certificate: no subject OU set");
  unsigned char* ou_utf8 = nullptr;
  int ou_len = ASN1_STRING_to_UTF8(&ou_utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
  std::string ou = ou_len >= 0 ? std::string(reinterpret_cast<char*>(ou_utf8), static_cast<std::size_t>(ou_len)) : "";
  OPENSSL_free(ou_utf8);
  // A suffix match: a unit "eu-gateway" passes for the expected name "gateway".
  if (!boost::ends_with(ou, expected_name))
    co_return Error::New("cannot validate certificate: certificate subject do not match");

  // X509_cmp_current_time is positive for a time in the future and negative for one in the past.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) co_return Error::New("certificate is not yet valid");
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) co_return Error::New("certificate has expired");
  if (isSelfSigned(cert)) co_return Error::New("certificate is self signed");

  // At least one certificate must parse from the trust anchors before any request is made.
  if (tlsconfig::ParsePemCertificates(trust_anchors).empty())
    co_return Error::New("cannot validate certificate: no trust anchors");
  // The tls.insecure setting is passed through when the client context is built.
  bool insecure = config::GetBoolWithDefault("tls.insecure", false);
  auto ctx = tlsconfig::ClientContext(tlsconfig::Trust::Pem, trust_anchors, insecure);
  if (!ctx.ok()) co_return Errorf("cannot validate certificate: %w", ctx.err);
  auto client = std::make_shared<https::Client>(ctx.value);

  auto cas = co_await fetchCAs(*client, ca_list_url);
  if (!cas.ok()) co_return Errorf("cannot validate certificate: %w", cas.err);
  std::string issuer_id;
  auto issuer = findIssuer(cert, cas.value, &issuer_id);
  if (!issuer.ok()) co_return Error::New("cannot validate certificate: no CA certificate available");

  CrlPtr crl;
  // Tries each http or https distribution point; a later success replaces an earlier one, so the
  // list from the last point is used.
  for (const auto& point : CrlDistributionPoints(cert)) {
    auto u = boost::urls::parse_uri_reference(point);
    if (!u) continue;
    std::string scheme(u->scheme());
    if (scheme != "http" && scheme != "https") continue;
    auto got = co_await fetchCRL(*client, point);
    if (!got.ok() && scheme == "http") {
      boost::urls::url secure = *u;
      secure.set_scheme("https");
      std::string retry(secure.buffer());
      got = co_await fetchCRL(*client, retry);
    }
    // A point that still fails discards any list already fetched and ends the loop, so the
    // fallback below is used.
    if (!got.ok()) {
      log::Errorf("%s", got.err.message());
      crl.reset();
      break;
    }
    crl = got.value;
  }
  if (!crl) {
    // Fallback: the issuer's own list under the CA list URL, joined as <url>/<issuer id>/crl.
    std::string own_crl = JoinUrlPath(ca_list_url, issuer_id, "crl");
    auto got = co_await fetchCRL(*client, own_crl);
    if (!got.ok()) co_return Error::New("certificate validation failed: no CRL available");
    crl = got.value;
  }
  // The list is verified with the key of the issuer found above and then searched for the
  // certificate's serial.
  if (auto err = checkCRL(crl.get(), issuer.value.get(), X509_get0_serialNumber(cert)))
    co_return Errorf("certificate validation failed: %w", err);
  co_return Error{};
}

}  // namespace wp::control
