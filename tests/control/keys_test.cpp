#include "control/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <regex>

namespace wp::control {
namespace {

const RsaPrivateKey& TestKey() {
  static RsaPrivateKey key = [] {
    auto k = GenerateRsaKey(2048, "id1", "grp", "a comment");
    EXPECT_TRUE(k.ok()) << k.err.message();
    return k.value;
  }();
  return key;
}

TEST(Keys, GeneratedKeyHasSizeTypeAndIdentity) {
  const auto& k = TestKey();
  EXPECT_EQ(k.Type, "ssh-rsa");
  auto pub = k.PublicKey();
  EXPECT_EQ(pub.Type(), "ssh-rsa");
  EXPECT_EQ(pub.Size(), 2048);
  EXPECT_EQ(pub.id, "id1");
  EXPECT_EQ(pub.groupID, "grp");
  EXPECT_EQ(pub.String(), "grp:id1 (" + Fingerprint(pub) + ")");
  EXPECT_EQ(k.String(), "2048 " + Fingerprint(pub) + " a comment");
  pub.groupID.clear();
  EXPECT_EQ(pub.String(), "id1 (" + Fingerprint(pub) + ")");
}

TEST(Keys, FingerprintIsSha256OfSshBlob) {
  const auto& k = TestKey();
  auto blob = k.PublicKey().Serialize();
  ASSERT_TRUE(blob.ok());
  // string "ssh-rsa", mpint e = 65537, mpint n with a leading zero (top bit set).
  const std::vector<std::uint8_t> head = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 0, 3, 1, 0, 1,
                                          0, 0, 1, 1, 0};
  ASSERT_GT(blob.value.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), blob.value.begin()));
  EXPECT_EQ(blob.value.size(), head.size() + 256);

  std::uint8_t md[32];
  SHA256(blob.value.data(), blob.value.size(), md);
  std::string fp = Fingerprint(k.PublicKey());
  EXPECT_EQ(fp, "SHA256:" + Base64Encode(md, 32, false));
  EXPECT_TRUE(std::regex_match(fp, std::regex("SHA256:[A-Za-z0-9+/]{43}")));
}

TEST(Keys, Pkcs8PemRoundTrip) {
  const auto& k = TestKey();
  auto pem = MarshalPKCS8PrivateKey(k);
  ASSERT_TRUE(pem.ok()) << pem.err.message();
  EXPECT_EQ(pem.value.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.value.data(), int(pem.value.size())), BIO_free);
  EVP_PKEY* back = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, k.Key.get()), 1);
  EVP_PKEY_free(back);

  auto der = k.MarshalASN1();
  ASSERT_TRUE(der.ok());
  const unsigned char* p = der.value.data();
  EVP_PKEY* pkcs1 = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.value.size()));
  ASSERT_NE(pkcs1, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pkcs1, k.Key.get()), 1);
  EVP_PKEY_free(pkcs1);
}

TEST(Keys, Pkcs8RefusesOtherKeyTypes) {
  RsaPrivateKey k = TestKey();
  k.Type = "ssh-dss";
  auto r = MarshalPKCS8PrivateKey(k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "asymmetric key export is not supported for key type ssh-dss");
}

TEST(Keys, SignVerifiesWithPublicHalf) {
  const auto& k = TestKey();
  std::vector<std::uint8_t> digest(32);
  SHA256(reinterpret_cast<const unsigned char*>("hello"), 5, digest.data());
  for (bool pss : {false, true}) {
    auto sig = k.Sign(digest, EVP_sha256(), pss);
    ASSERT_TRUE(sig.ok()) << sig.err.message();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.Public(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EXPECT_EQ(EVP_PKEY_verify(ctx, sig.value.data(), sig.value.size(), digest.data(), digest.size()), 1) << pss;
    EVP_PKEY_CTX_free(ctx);
  }
}

TEST(Keys, SignatureAlgorithmByKeyType) {
  struct Case {
    const char* type;
    SignatureAlgorithm want;
  } cases[] = {
      {"ssh-rsa", SignatureAlgorithm::SHA256WithRSA},
      {"ecdsa-sha2-nistp224", SignatureAlgorithm::ECDSAWithSHA256},
      {"ecdsa-sha2-nistp256", SignatureAlgorithm::ECDSAWithSHA256},
      {"ecdsa-sha2-nistp384", SignatureAlgorithm::ECDSAWithSHA384},
      {"ecdsa-sha2-nistp521", SignatureAlgorithm::ECDSAWithSHA512},
      {"ssh-dss", SignatureAlgorithm::DSAWithSHA1},
  };
  for (const auto& c : cases) {
    auto r = SignatureAlgorithmForKeyType(c.type);
    ASSERT_TRUE(r.ok()) << c.type;
    EXPECT_EQ(r.value, c.want) << c.type;
  }
  auto bad = SignatureAlgorithmForKeyType("ssh-ed25519");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.message(), "Unsupported key type 'ssh-ed25519'");
  auto rsa = GetX509SignatureAlgorithm(TestKey());
  ASSERT_TRUE(rsa.ok());
  EXPECT_EQ(rsa.value, SignatureAlgorithm::SHA256WithRSA);
}

TEST(Keys, Base64Table) {
  struct Case {
    std::string plain, padded, bare;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"u:p:w", "dTpwOnc=", "dTpwOnc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.padded);
    EXPECT_EQ(Base64Encode(c.plain, false), c.bare);
    auto d = Base64Decode(c.padded);
    ASSERT_TRUE(d.ok()) << c.padded;
    EXPECT_EQ(d.value, c.plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace wp::control
