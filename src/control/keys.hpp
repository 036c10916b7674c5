#pragma once
// Asymmetric key helpers: RSA key generation, PKCS #8 export, the X.509 signature
// algorithm for a key type and the SSH-style fingerprint of a public key.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.hpp"
#include "util/error.hpp"

namespace wp::control {

// Owning handle of an OpenSSL key; shared so key records copy cheaply.
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
PKeyPtr AdoptPKey(EVP_PKEY* key);

class RsaPublicKey {
 public:
  RsaPublicKey() = default;
  RsaPublicKey(PKeyPtr key, std::string id, std::string group_id, std::string comment)
      : key_(std::move(key)), id(std::move(id)), groupID(std::move(group_id)), comment(std::move(comment)) {}

  std::string Type() const { return "ssh-rsa"; }
  int Size() const;
  // The RFC 4253 public key blob: string "ssh-rsa", mpint e, mpint n.
  Result<std::vector<std::uint8_t>> Serialize() const;
  std::string String() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  PKeyPtr key_;

 public:
  std::string id, groupID, comment;
};

struct RsaPrivateKey {
  std::string ID;
  std::string GroupID;
  std::string Type = "ssh-rsa";
  std::string Comment;
  PKeyPtr Key;

  RsaPublicKey PublicKey() const { return RsaPublicKey(Key, ID, GroupID, Comment); }
  // The bare key (public half usable through the same handle).
  EVP_PKEY* Public() const { return Key.get(); }
  // Signs a precomputed digest made with `digest`; PKCS #1 v1.5 unless pss.
  Result<std::vector<std::uint8_t>> Sign(const std::vector<std::uint8_t>& hashed, const EVP_MD* digest,
                                         bool pss = false) const;
  // PKCS #1 DER form.
  Result<std::vector<std::uint8_t>> MarshalASN1() const;
  std::string String() const;
};

Result<RsaPrivateKey> GenerateRsaKey(int bits, std::string id, std::string group_id, std::string comment);

// "SHA256:" and the unpadded standard Base64 of SHA-256 over the public key blob.
std::string Fingerprint(const RsaPublicKey& key);

// PEM "PRIVATE KEY" (PKCS #8) text of the key.
Result<std::string> MarshalPKCS8PrivateKey(const RsaPrivateKey& key);

enum class SignatureAlgorithm { SHA256WithRSA, ECDSAWithSHA256, ECDSAWithSHA384, ECDSAWithSHA512, DSAWithSHA1 };
std::string to_string(SignatureAlgorithm a);
// The digest that goes with the algorithm.
const EVP_MD* DigestOf(SignatureAlgorithm a);

Result<SignatureAlgorithm> GetX509SignatureAlgorithm(const RsaPrivateKey& key);
// By key type name ("ssh-rsa", "ecdsa-sha2-nistp256", ...).
Result<SignatureAlgorithm> SignatureAlgorithmForKeyType(std::string_view type);

using wp::Base64Decode;
using wp::Base64Encode;

// "what: <first queued OpenSSL error>" (or just "what"); clears the error queue.
std::string OpenSSLError(std::string_view what);

}  // namespace wp::control
