// key_pair_openssl.cpp -- a new RSA signing key made by libcrypto.
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "key_pair.h"

namespace cvdk {
namespace {

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* object) const noexcept {
        Release(object);
    }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Releaser<&EVP_PKEY_CTX_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Releaser<&BIO_free_all>>;

std::nullopt_t CryptoFailure() {
    ERR_clear_error();
    return std::nullopt;
}

PrivateKey GenerateRsaKey(int bits) {
    KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1) {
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

std::optional<std::string> PublicKeyBase64Of(EVP_PKEY* key) {
    const int derLength = i2d_PUBKEY(key, nullptr);
    if (derLength <= 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> der(static_cast<size_t>(derLength));
    unsigned char* cursor = der.data();
    if (i2d_PUBKEY(key, &cursor) != derLength) {
        return std::nullopt;
    }
    // EVP_EncodeBlock writes 4 characters per 3 bytes and a NUL, without line breaks.
    std::vector<unsigned char> text(4 * ((der.size() + 2) / 3) + 1);
    const int textLength = EVP_EncodeBlock(text.data(), der.data(), derLength);
    if (textLength <= 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(textLength));
}

}  // namespace

const char* const kKeyGenerator = "libcrypto";

std::optional<KeyPair> GenerateRsaKeyPair(int bits) {
    const PrivateKey key = GenerateRsaKey(bits);
    if (!key) {
        return CryptoFailure();
    }
    std::optional<std::string> pem = PemOf(key.get());
    std::optional<std::string> publicKey = PublicKeyBase64Of(key.get());
    if (!pem || !publicKey) {
        return CryptoFailure();
    }
    return KeyPair{std::move(*pem), std::move(*publicKey)};
}

}  // namespace cvdk
