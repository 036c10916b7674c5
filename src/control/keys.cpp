/*
 * Wraps OpenSSL EVP keys for RSA key records. It covers generation, signing of precomputed
 * digests, PKCS #1 DER and PKCS #8 PEM export, and the SSH public key blob whose SHA-256 gives the
 * fingerprint used by both String methods. Failures come back as Error values, most with text
 * built by OpenSSLError from the first queued OpenSSL error. Key type names map to signature
 * algorithms, and those map to digests and display names.
 */
#include "control/keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "log/log.hpp"
#include "util/format.hpp"

namespace wp::control {

// Takes the oldest queued error and then clears the rest, so stale entries do not show up in later
// messages. With an empty queue only the given text is returned.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Sprintf("%s: %s", what, buf);
}

namespace {

// Writes a 32-bit big-endian integer, as SSH wire encoding requires.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes an SSH string: a 4-byte length followed by the raw bytes.
void PutString(std::vector<std::uint8_t>& out, const std::uint8_t* p, std::size_t n) {
  PutU32(out, static_cast<std::uint32_t>(n));
  out.insert(out.end(), p, p + n);
}

// SSH mpint of a non-negative number: big-endian, a leading zero byte when the top bit
// is set, zero as the empty string.
void PutMpint(std::vector<std::uint8_t>& out, const BIGNUM* bn) {
  // Example: a modulus whose first byte is 0xC3 gets a 0x00 prefix so that it does not read as
  // negative. A zero value has 0 bytes and becomes an empty string.
  int n = BN_num_bytes(bn);
  std::vector<std::uint8_t> mag(static_cast<std::size_t>(n));
  if (n > 0) BN_bn2bin(bn, mag.data());
  if (!mag.empty() && (mag[0] & 0x80)) mag.insert(mag.begin(), 0);
  PutString(out, mag.data(), mag.size());
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Copies the whole memory buffer of the BIO; a BIO without a buffer yields an empty string.
std::string BioText(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  return mem ? std::string(mem->data, mem->length) : std::string();
}

}  // namespace

// The returned handle takes ownership and frees the key with EVP_PKEY_free when the last copy goes
// away.
PKeyPtr AdoptPKey(EVP_PKEY* key) { return PKeyPtr(key, EVP_PKEY_free); }

// Returns the key size in bits, or 0 for an empty handle.
int RsaPublicKey::Size() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

// An empty or non-RSA handle is rejected. n and e are freed on both paths: by hand when reading
// fails, otherwise by the BnPtr holders.
Result<std::vector<std::uint8_t>> RsaPublicKey::Serialize() const {
  if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) return Error::New("not an RSA public key");
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    return Error::New(OpenSSLError("cannot read RSA public key"));
  }
  BnPtr np(n), ep(e);
  std::vector<std::uint8_t> out;
  static constexpr std::string_view kType = "ssh-rsa";
  PutString(out, reinterpret_cast<const std::uint8_t*>(kType.data()), kType.size());
  PutMpint(out, ep.get());
  PutMpint(out, np.get());
  return out;
}

// With a group the text is "group:id (fingerprint)"; otherwise it is "id (fingerprint)".
std::string RsaPublicKey::String() const {
  if (!groupID.empty()) return Sprintf("%s:%s (%s)", groupID, id, Fingerprint(*this));
  return Sprintf("%s (%s)", id, Fingerprint(*this));
}

// The first EVP_PKEY_sign call has no output buffer and only reports the maximum length. The
// second call signs, and the vector is then trimmed to the length actually written. A null digest
// leaves the signature digest unset.
Result<std::vector<std::uint8_t>> RsaPrivateKey::Sign(const std::vector<std::uint8_t>& hashed, const EVP_MD* digest,
                                                      bool pss) const {
  if (!Key) return Error::New("no private key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(Key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
      (digest && EVP_PKEY_CTX_set_signature_md(ctx.get(), digest) != 1)) {
    return Error::New(OpenSSLError("cannot set up RSA signing"));
  }
  std::size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, hashed.data(), hashed.size()) != 1)
    return Error::New(OpenSSLError("RSA signing failed"));
  std::vector<std::uint8_t> sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hashed.data(), hashed.size()) != 1)
    return Error::New(OpenSSLError("RSA signing failed"));
  sig.resize(len);
  return sig;
}

// der is allocated by i2d_PrivateKey. It holds private key material, so it is wiped and freed
// after copying.
Result<std::vector<std::uint8_t>> RsaPrivateKey::MarshalASN1() const {
  if (!Key) return Error::New("no private key");
  // The traditional (type-specific) DER form of an RSA key is PKCS #1.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(Key.get(), &der);
  if (n <= 0) return Error::New(OpenSSLError("cannot encode RSA private key"));
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

// Formats the key as "<bits> <fingerprint> <comment>".
std::string RsaPrivateKey::String() const {
  RsaPublicKey pub = PublicKey();
  return Sprintf("%d %s %s", pub.Size(), Fingerprint(pub), Comment);
}

// Sizes below 512 bits are refused before any generation work starts.
Result<RsaPrivateKey> GenerateRsaKey(int bits, std::string id, std::string group_id, std::string comment) {
  if (bits < 512) return Error::New(Sprintf("invalid RSA key size %d", bits));
  // Two primes, public exponent 65537, from the default (system-seeded) DRBG.
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!raw) return Error::New(OpenSSLError("RSA key generation failed"));
  RsaPrivateKey k;
  k.ID = std::move(id);
  k.GroupID = std::move(group_id);
  k.Comment = std::move(comment);
  k.Key = AdoptPKey(raw);
  return k;
}

// Works only for RSA handles, since it depends on Serialize. A serialization failure goes to
// log::Fatalf instead of being returned.
std::string Fingerprint(const RsaPublicKey& key) {
  auto blob = key.Serialize();
  if (!blob.ok()) log::Fatalf("%s", blob.err.message());
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(blob.value.data(), blob.value.size(), md);
  return "SHA256:" + Base64Encode(md, sizeof(md), false);
}

// The Type string and the key's own base id must agree, so an ssh-rsa record holding a non-RSA key
// is refused like an unknown type. The PEM is written unencrypted into a secure-memory BIO. On
// failure the OpenSSL error queue is cleared and a fixed message is returned.
Result<std::string> MarshalPKCS8PrivateKey(const RsaPrivateKey& key) {
  bool rsa = key.Type == "ssh-rsa";
  bool ec = key.Type.rfind("ecdsa-sha2-", 0) == 0;
  if (!rsa && !ec) return Error::New(Sprintf("asymmetric key export is not supported for key type %s", key.Type));
  if (!key.Key) return Error::New("Failed to pem encode asymmetric key");
  int want = rsa ? EVP_PKEY_RSA : EVP_PKEY_EC;
  if (EVP_PKEY_get_base_id(key.Key.get()) != want)
    return Error::New(Sprintf("asymmetric key export is not supported for key type %s", key.Type));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Error::New("Failed to pem encode asymmetric key");
  }
  return BioText(bio.get());
}

// Returns display names; a value outside the enum falls through to "Unknown".
std::string to_string(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::SHA256WithRSA: return "SHA256-RSA";
    case SignatureAlgorithm::ECDSAWithSHA256: return "ECDSA-SHA256";
    case SignatureAlgorithm::ECDSAWithSHA384: return "ECDSA-SHA384";
    case SignatureAlgorithm::ECDSAWithSHA512: return "ECDSA-SHA512";
    case SignatureAlgorithm::DSAWithSHA1: return "DSA-SHA1";
  }
  return "Unknown";
}

// A value outside the enum gets SHA-256.
const EVP_MD* DigestOf(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::SHA256WithRSA:
    case SignatureAlgorithm::ECDSAWithSHA256: return EVP_sha256();
    case SignatureAlgorithm::ECDSAWithSHA384: return EVP_sha384();
    case SignatureAlgorithm::ECDSAWithSHA512: return EVP_sha512();
    case SignatureAlgorithm::DSAWithSHA1: return EVP_sha1();
  }
  return EVP_sha256();
}

// Both nistp224 and nistp256 map to ECDSA with SHA-256, because the enum has no SHA-224 variant.
// An unknown name is an error that quotes it.
Result<SignatureAlgorithm> SignatureAlgorithmForKeyType(std::string_view type) {
  if (type == "ssh-rsa") return SignatureAlgorithm::SHA256WithRSA;
  if (type == "ecdsa-sha2-nistp224" || type == "ecdsa-sha2-nistp256") return SignatureAlgorithm::ECDSAWithSHA256;
  if (type == "ecdsa-sha2-nistp384") return SignatureAlgorithm::ECDSAWithSHA384;
  if (type == "ecdsa-sha2-nistp521") return SignatureAlgorithm::ECDSAWithSHA512;
  if (type == "ssh-dss") return SignatureAlgorithm::DSAWithSHA1;
  return Error::New(Sprintf("Unsupported key type '%s'", type));
}

// Looks only at the record's Type string, not at the key it holds.
Result<SignatureAlgorithm> GetX509SignatureAlgorithm(const RsaPrivateKey& key) {
  return SignatureAlgorithmForKeyType(key.Type);
}

}  // namespace wp::control
