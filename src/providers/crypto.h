// Hybrid encryption of request bodies: AES-256-CBC for the body, RSA-OAEP
// (SHA-256) under the provider's public key for the AES key and IV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

using Bytes = std::vector<unsigned char>;

struct EncryptedBody {
    std::string encrypted_key;  // Base64 of the RSA-encrypted AES key
    std::string encrypted_iv;   // Base64 of the RSA-encrypted IV
    std::string ciphertext;     // raw AES-256-CBC bytes of the body
};

// A fresh key and IV per call; throws std::runtime_error on any failure.
EncryptedBody encrypt_request_body(const std::string& body, const std::string& public_key_pem);

class AesCryptography {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kIvSize = 16;

    struct Encrypted {
        Bytes ciphertext;
        Bytes iv;
    };

    static Bytes GenerateKey();
    // AES-256-CBC with PKCS#7 padding and a random IV.
    static Encrypted Encrypt(const Bytes& plaintext, const Bytes& key);
};

class RSACryptography {
public:
    // RSA-OAEP with SHA-256 (and MGF1-SHA-256), no label, under a PEM
    // SubjectPublicKeyInfo key.
    static Bytes PublicEncrypt(const Bytes& data, const std::string& public_key_pem);
};

}  // namespace orvex
