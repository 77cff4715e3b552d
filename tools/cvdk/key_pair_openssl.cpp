// key_pair_openssl.cpp -- a new RSA or Ed25519 signing key made by libcrypto.
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "key_pair.h"
#include "platform/owned_handle.h"

namespace cvdk {
namespace {

using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Releaser<&EVP_PKEY_CTX_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Releaser<&BIO_free_all>>;

std::nullopt_t CryptoFailure() {
    ERR_clear_error();
    return std::nullopt;
}

PrivateKey GenerateKey(int type, int rsaBits) {
    KeyContext context(EVP_PKEY_CTX_new_id(type, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1) {
        return nullptr;
    }
    if (type == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), rsaBits) != 1) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) != 1) {
        return nullptr;
    }
    return PrivateKey(key);
}

std::optional<std::string> PemOf(EVP_PKEY* key) {
    Bio memory(BIO_new(BIO_s_mem()));
    if (!memory ||
        PEM_write_bio_PrivateKey(memory.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    if (length <= 0 || data == nullptr) {
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(length));
}

std::optional<std::string> Base64Of(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 bytes and a NUL, without line breaks.
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    const int textLength =
        EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
    if (textLength <= 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(textLength));
}

// The DER SubjectPublicKeyInfo, as an RSA key record publishes it.
std::optional<std::string> SubjectPublicKeyInfoOf(EVP_PKEY* key) {
    const int derLength = i2d_PUBKEY(key, nullptr);
    if (derLength <= 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> der(static_cast<size_t>(derLength));
    unsigned char* cursor = der.data();
    if (i2d_PUBKEY(key, &cursor) != derLength) {
        return std::nullopt;
    }
    return Base64Of(der);
}

// The 32 bytes of an Ed25519 public key alone, as its key record publishes it.
std::optional<std::string> RawPublicKeyOf(EVP_PKEY* key) {
    size_t length = 0;
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &length) != 1 || length == 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> raw(length);
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) {
        return std::nullopt;
    }
    raw.resize(length);
    return Base64Of(raw);
}

std::optional<KeyPair> GenerateKeyPair(KeyType type, int rsaBits) {
    const PrivateKey key =
        GenerateKey(type == KeyType::kEd25519 ? EVP_PKEY_ED25519 : EVP_PKEY_RSA, rsaBits);
    if (!key) {
        return CryptoFailure();
    }
    std::optional<std::string> pem = PemOf(key.get());
    std::optional<std::string> publicKey =
        type == KeyType::kEd25519 ? RawPublicKeyOf(key.get()) : SubjectPublicKeyInfoOf(key.get());
    if (!pem || !publicKey) {
        return CryptoFailure();
    }
    return KeyPair{type, std::move(*pem), std::move(*publicKey)};
}

}  // namespace

const char* const kKeyGenerator = "libcrypto";

std::optional<KeyPair> GenerateRsaKeyPair(int bits) {
    return GenerateKeyPair(KeyType::kRsa, bits);
}

std::optional<KeyPair> GenerateEd25519KeyPair() {
    return GenerateKeyPair(KeyType::kEd25519, 0);
}

}  // namespace cvdk
