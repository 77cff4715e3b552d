// signature_crypto.cpp -- the header digest, and its signature made and checked with RSA or
// Ed25519.
#include "dkim/signature_crypto.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "dkim/key_cache.h"
#include "dkim/ossl.h"

namespace cvdk {
namespace {

using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Releaser<&EVP_PKEY_CTX_free>>;

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* Buffer(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

bool IsRsa(SignatureAlgorithm algorithm) {
    return algorithm != SignatureAlgorithm::kEd25519Sha256;
}

// A context for one RSA operation on a digest: PKCS#1 v1.5 padding, the digest's own hash named
// in the DigestInfo, as EVP_SignFinal and EVP_VerifyFinal would set it up.
KeyContext RsaContext(EVP_PKEY* key, SignatureAlgorithm algorithm, bool signing) {
    KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    const EVP_MD* hash = FetchedDigest(algorithm == SignatureAlgorithm::kRsaSha256);
    if (!context ||
        (signing ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), hash) != 1) {
        return nullptr;
    }
    return context;
}

}  // namespace

std::optional<std::string> DigestOf(SignatureAlgorithm algorithm, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* hash = FetchedDigest(algorithm != SignatureAlgorithm::kRsaSha1);
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, hash, nullptr) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::optional<std::string> SignDigest(EVP_PKEY* key, SignatureAlgorithm algorithm,
                                      std::string_view digest) {
    if (IsRsa(algorithm) != IsRsaKey(key) || (!IsRsa(algorithm) && !IsEd25519Key(key))) {
        return std::nullopt;
    }
    std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    size_t length = signature.size();
    bool signedOk = false;
    if (IsRsa(algorithm)) {
        const KeyContext context = RsaContext(key, algorithm, true);
        signedOk = context && EVP_PKEY_sign(context.get(), Buffer(signature), &length,
                                            Bytes(digest), digest.size()) == 1;
    } else {
        DigestContext context(EVP_MD_CTX_new());
        signedOk = context &&
                   EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
                   EVP_DigestSign(context.get(), Buffer(signature), &length, Bytes(digest),
                                  digest.size()) == 1;
    }
    if (!signedOk) {
        ERR_clear_error();
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

bool VerifyDigest(EVP_PKEY* key, SignatureAlgorithm algorithm, std::string_view digest,
                  std::string_view signature) {
    if (IsRsa(algorithm) != IsRsaKey(key) || (!IsRsa(algorithm) && !IsEd25519Key(key))) {
        return false;
    }
    bool verified = false;
    if (IsRsa(algorithm)) {
        const KeyContext context = RsaContext(key, algorithm, false);
        verified = context && EVP_PKEY_verify(context.get(), Bytes(signature), signature.size(),
                                              Bytes(digest), digest.size()) == 1;
    } else {
        DigestContext context(EVP_MD_CTX_new());
        verified = context &&
                   EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
                   EVP_DigestVerify(context.get(), Bytes(signature), signature.size(),
                                    Bytes(digest), digest.size()) == 1;
    }
    ERR_clear_error();
    return verified;
}

}  // namespace cvdk
