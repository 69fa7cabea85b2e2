#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "openssl_peer.h"
#include "providers/crypto.h"

namespace orvex {
namespace {

class CryptoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = std::make_unique<test::OpensslPeer>(); }
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override { ASSERT_TRUE(peer_->ok()); }

    static std::unique_ptr<test::OpensslPeer> peer_;
};

std::unique_ptr<test::OpensslPeer> CryptoTest::peer_;

TEST_F(CryptoTest, OpensslDecryptsWhatWeEncrypt) {
    const std::string bodies[] = {
        R"({"messages":[{"content":"héllo ✓","role":"user"}],"model":"m"})",
        std::string(16, 'x'),
        std::string("\0binary\xff", 8),
        std::string(100000, 'z'),
    };
    int n = 0;
    for (const std::string& body : bodies) {
        const EncryptedBody sealed = encrypt_request_body(body, peer_->public_pem());
        EXPECT_EQ(sealed.encrypted_key.size(), 344u);  // 256 bytes in Base64
        EXPECT_EQ(sealed.encrypted_iv.size(), 344u);
        EXPECT_EQ(sealed.ciphertext.size(), (body.size() / 16 + 1) * 16);
        EXPECT_EQ(peer_->Decrypt(sealed.encrypted_key, sealed.encrypted_iv, sealed.ciphertext,
                                 "b" + std::to_string(n++)),
                  body);
    }
}

TEST_F(CryptoTest, SizesAndFreshKeys) {
    const std::string& pem = peer_->public_pem();
    EXPECT_EQ(encrypt_request_body("", pem).ciphertext.size(), 16u);
    EXPECT_EQ(encrypt_request_body(std::string(16, 'a'), pem).ciphertext.size(), 32u);
    const EncryptedBody a = encrypt_request_body("same body", pem);
    const EncryptedBody b = encrypt_request_body("same body", pem);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_NE(a.encrypted_key, b.encrypted_key);
    EXPECT_NE(a.encrypted_iv, b.encrypted_iv);
    EXPECT_NE(AesCryptography::GenerateKey(), AesCryptography::GenerateKey());
    EXPECT_EQ(AesCryptography::GenerateKey().size(), 32u);
}

TEST_F(CryptoTest, RefusesBadKeysWithFixedTexts) {
    auto message_of = [](auto&& fn) -> std::string {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(message_of([] { AesCryptography::Encrypt({1, 2, 3}, Bytes(31)); }),
              "AesCryptography::Encrypt: key must be 32 bytes");

    const std::string& pem = peer_->public_pem();
    const std::string not_pem = "-----BEGIN PUBLIC KEY-----\nnot base64!\n-----END PUBLIC KEY-----\n";
    for (const std::string& bad : {std::string(), std::string("garbage"), not_pem,
                                   pem.substr(0, pem.size() / 2)}) {
        EXPECT_EQ(message_of([&] { encrypt_request_body("{}", bad); }),
                  "RSACryptography::PublicEncrypt: failed to load public key")
            << bad;
    }

    // A public key that is not RSA loads but cannot encrypt.
    const auto ec_priv = (peer_->dir() / "ec.pem").string();
    const auto ec_pub = (peer_->dir() / "ec_pub.pem").string();
    ASSERT_TRUE(test::RunOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-out", ec_priv}));
    ASSERT_TRUE(test::RunOk({"openssl", "pkey", "-in", ec_priv, "-pubout", "-out", ec_pub}));
    const std::string text =
        message_of([&] { encrypt_request_body("{}", test::ReadBinaryFile(ec_pub)); });
    EXPECT_EQ(text.rfind("RSACryptography::PublicEncrypt: ", 0), 0u) << text;
    EXPECT_NE(text, "RSACryptography::PublicEncrypt: failed to load public key");
}

}  // namespace
}  // namespace orvex
