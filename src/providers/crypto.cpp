/*
 * Seals a request body for a provider. A fresh 32-byte AES key encrypts the body in CBC mode under
 * a random IV. The key and the IV are then each encrypted separately with the provider's RSA
 * public key, using OAEP with SHA-256. Failures are raised either through Fail or with
 * OpenSslErrorText, and both clear the OpenSSL error queue. The unique_ptr aliases free each
 * OpenSSL object on every exit, throws included.
 */
#include "providers/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "core/utils.h"

namespace orvex {

namespace {

// Description of the oldest queued OpenSSL error; the queue is emptied so a
// stale entry cannot surface in a later, unrelated message.
std::string OpenSslErrorText() {
    char buffer[256] = {0};
    // ERR_get_error removes the oldest entry; ERR_clear_error then drops whatever remains behind
    // it.
    const unsigned long code = ERR_get_error();
    ERR_error_string_n(code, buffer, sizeof(buffer));
    ERR_clear_error();
    return buffer;
}

[[noreturn]] void Fail(const std::string& text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Passing the free function as a template argument makes each alias a stateless deleter type.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// BIO_free returns int; this wrapper gives it the void(T*) shape that Deleter requires.
void BioFree(BIO* bio) { BIO_free(bio); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, BioFree>>;

std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

Bytes AesCryptography::GenerateKey() {
    Bytes key(kKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("AesCryptography::GenerateKey: RAND_bytes failed: " +
                                 OpenSslErrorText());
    }
    return key;
}

AesCryptography::Encrypted AesCryptography::Encrypt(const Bytes& plaintext, const Bytes& key) {
    if (key.size() != kKeySize) Fail("AesCryptography::Encrypt: key must be 32 bytes");
    // Both bounds come from here: EVP_EncryptUpdate takes an int length, and the output buffer is
    // the input plus 32, so both stay within INT_MAX.
    if (plaintext.size() > static_cast<size_t>(INT_MAX) - 32) {
        Fail("AesCryptography::Encrypt: EVP_EncryptUpdate failed: input too large");
    }
    Encrypted out;
    out.iv.resize(kIvSize);
    if (RAND_bytes(out.iv.data(), static_cast<int>(out.iv.size())) != 1) {
        throw std::runtime_error("AesCryptography::Encrypt: RAND_bytes (IV) failed: " +
                                 OpenSslErrorText());
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("AesCryptography::Encrypt: EVP_CIPHER_CTX_new failed");
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), out.iv.data()) !=
        1) {
        throw std::runtime_error("AesCryptography::Encrypt: EVP_EncryptInit_ex failed: " +
                                 OpenSslErrorText());
    }
    // CBC with padding writes at most one 16-byte block beyond the input. For example, 20
    // plaintext bytes become 32 ciphertext bytes in a 52-byte buffer.
    out.ciphertext.resize(plaintext.size() + 32);
    int written = 0;
    // Empty plaintext skips Update; Final still writes one full padding block, so the ciphertext
    // is 16 bytes.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
        throw std::runtime_error("AesCryptography::Encrypt: EVP_EncryptUpdate failed: " +
                                 OpenSslErrorText());
    }
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + written, &final_len) != 1) {
        throw std::runtime_error("AesCryptography::Encrypt: EVP_EncryptFinal_ex failed: " +
                                 OpenSslErrorText());
    }
    // Trims the spare room down to the bytes Update and Final actually produced.
    out.ciphertext.resize(static_cast<size_t>(written + final_len));
    return out;
}

Bytes RSACryptography::PublicEncrypt(const Bytes& data, const std::string& public_key_pem) {
    if (public_key_pem.size() > static_cast<size_t>(INT_MAX)) {
        Fail("RSACryptography::PublicEncrypt: failed to load public key");
    }
    Bio bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
    // A failed BIO yields a null key and therefore the same "failed to load" message.
    PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) Fail("RSACryptography::PublicEncrypt: failed to load public key");
    PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx) Fail("RSACryptography::PublicEncrypt: EVP_PKEY_CTX_new failed");
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
        Fail("RSACryptography::PublicEncrypt: EVP_PKEY_encrypt_init failed");
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
        Fail("RSACryptography::PublicEncrypt: set_rsa_padding (OAEP) failed");
    }
    // MGF1 follows the OAEP digest unless set otherwise.
    if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0) {
        Fail("RSACryptography::PublicEncrypt: set_rsa_oaep_md (SHA-256) failed");
    }
    size_t out_len = 0;
    // The first call, with no output buffer, asks for the size, for example 256 bytes for a
    // 2048-bit key. The second call writes, and the resize keeps the length actually written.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) <= 0) {
        Fail("RSACryptography::PublicEncrypt: EVP_PKEY_encrypt (size query) failed");
    }
    Bytes out(out_len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) <= 0) {
        Fail("RSACryptography::PublicEncrypt: EVP_PKEY_encrypt failed");
    }
    out.resize(out_len);
    return out;
}

EncryptedBody encrypt_request_body(const std::string& body, const std::string& public_key_pem) {
    Bytes key = AesCryptography::GenerateKey();
    // The body key must not linger in freed memory.
    struct Wipe {
        Bytes& bytes;
        // Runs on every exit from encrypt_request_body, including when Encrypt or PublicEncrypt
        // throws.
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{key};
    const AesCryptography::Encrypted sealed =
        AesCryptography::Encrypt(Bytes(body.begin(), body.end()), key);
    const Bytes encrypted_key = RSACryptography::PublicEncrypt(key, public_key_pem);
    const Bytes encrypted_iv = RSACryptography::PublicEncrypt(sealed.iv, public_key_pem);
    // The key and IV go out as Base64 text, while the ciphertext stays raw bytes inside a
    // std::string.
    return EncryptedBody{Base64Encode(ToText(encrypted_key)), Base64Encode(ToText(encrypted_iv)),
                         ToText(sealed.ciphertext)};
}

}  // namespace orvex
