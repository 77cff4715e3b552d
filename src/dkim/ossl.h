// ossl.h -- owning handles for libcrypto objects and FILE*, so every return path releases them.
#pragma once

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace cvdk {

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* object) const noexcept {
        Release(object);
    }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, Releaser<&EVP_MD_CTX_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;
using PublicKey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;
using BioChain = std::unique_ptr<BIO, Releaser<&BIO_free_all>>;
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace cvdk
