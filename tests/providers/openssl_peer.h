// The receiving side of request-body encryption, played by the openssl
// command-line program: an RSA key pair it generated and the decryption a
// server would do.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "providers/crypto.h"
#include "support/child_capture.h"
#include "support/temp_dir.h"

namespace orvex::test {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string ReadBinaryFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBinaryFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// True only when the child process started and exited with status 0.
inline bool RunOk(const std::vector<std::string>& args) {
    const CapturedRun run = RunAndCapture(args);
    return run.started && run.exit_code == 0;
}

// Keeps the private key, public key and per-tag working files in its own temporary directory.
// Decryption shells out to openssl step by step.
class OpensslPeer {
public:
    // Generates a key pair of `bits` with `openssl genpkey`; ok() tells.
    explicit OpensslPeer(int bits = 2048) {
        const std::string priv = private_path().string();
        // ok_ requires both steps: generating the private key and then writing the public key from
        // it.
        ok_ = RunOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                     "rsa_keygen_bits:" + std::to_string(bits), "-out", priv}) &&
              RunOk({"openssl", "pkey", "-in", priv, "-pubout", "-out",
                     (dir_.path() / "public.pem").string()});
        if (ok_) public_pem_ = ReadBinaryFile(dir_.path() / "public.pem");
    }

    bool ok() const { return ok_; }
    const std::string& public_pem() const { return public_pem_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Base64 text -> RSA-OAEP (SHA-256, MGF1-SHA-256) plaintext.
    std::string RsaDecrypt(const std::string& base64, const std::string& tag) const {
        // The tag names the working files, so decryptions with different tags never overwrite each
        // other's files; reusing a tag overwrites them.
        const auto b64 = dir_.path() / (tag + ".b64");
        const auto bin = dir_.path() / (tag + ".bin");
        const auto out = dir_.path() / (tag + ".plain");
        WriteBinaryFile(b64, base64);
        // -A decodes the base64 as a single line with no line breaks.
        if (!RunOk({"openssl", "base64", "-d", "-A", "-in", b64.string(), "-out", bin.string()}) ||
            !RunOk({"openssl", "pkeyutl", "-decrypt", "-inkey", private_path().string(), "-pkeyopt",
                    "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                    "rsa_mgf1_md:sha256", "-in", bin.string(), "-out", out.string()})) {
            // Failures return marker text rather than throwing, so a comparison with the expected
            // plaintext fails and shows which step broke.
            return "<rsa decryption failed>";
        }
        return ReadBinaryFile(out);
    }

    // The body as the server recovers it from the two headers' values.
    std::string Decrypt(const std::string& encrypted_key, const std::string& encrypted_iv,
                        const std::string& ciphertext, const std::string& tag) const {
        const std::string key = RsaDecrypt(encrypted_key, tag + "-key");
        const std::string iv = RsaDecrypt(encrypted_iv, tag + "-iv");
        // AES-256-CBC needs a 32-byte key and a 16-byte IV.
        if (key.size() != 32 || iv.size() != 16) return "<bad key or iv>";
        const auto ct = dir_.path() / (tag + ".ct");
        const auto pt = dir_.path() / (tag + ".pt");
        WriteBinaryFile(ct, ciphertext);
        // openssl enc takes the key and IV as hex, hence Hex; it also checks and strips the block
        // padding.
        if (!RunOk({"openssl", "enc", "-d", "-aes-256-cbc", "-K", Hex(key), "-iv", Hex(iv), "-in",
                    ct.string(), "-out", pt.string()})) {
            return "<aes decryption failed>";
        }
        return ReadBinaryFile(pt);
    }

private:
    // Each byte becomes two lowercase hex digits, high nibble first; for example, byte 0x3c
    // becomes "3c".
    static std::string Hex(const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
    std::filesystem::path private_path() const { return dir_.path() / "private.pem"; }

    TempDir dir_;
    bool ok_ = false;
    std::string public_pem_;
};

}  // namespace orvex::test
